// The online PIN block of the online request, made by the simulated security
// processor under the test BDK: what it leaves behind once it has returned.
#include "src/emv_online_reply.h"
#include "src/key_manager.h"

#include "helpers.h"
#include "sim/sim_secure_store.h"
#include "sim/simroot.h"
#include "src/helper_memory_scan.h"
#include "src/helper_terminal_keys.h"
#include "src/tlv.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

class OnlinePinBlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(keys_.ok());
        ASSERT_TRUE(keys_.install("dukpt-pin", 1));
        ASSERT_TRUE(write_file(root_.path() + TerminalKeys::kInstalled + "PIN-0001", ""));
        ASSERT_EQ(sim_secure_store_set_pin("4321"), 0);
        ResetTLVPool();
    }
    void TearDown() override
    {
        sim_secure_store_clear();
        tlvPurge();
    }

    SimRoot root_;
    TerminalKeys keys_{root_};
};

// The PAN's text, made from the card's 5A for the security processor, is
// wiped before the call returns: the frames it used no longer hold it. (The
// block that comes back is enciphered; it goes to the host anyway.)
TEST_F(OnlinePinBlock, LeavesNoPanTextOnTheStack)
{
    const uint8_t pan[] = {0x47, 0x61, 0x73, 0x90, 0x01, 0x01, 0x00, 0x10, 0x3F};
    LogCapture log;
    online_pin_block(pan, sizeof pan);
    const bool left = stack_holds("47617390010100103");
    uint8_t block[32];
    uint32_t n = 0;
    ASSERT_EQ(tlvGetData("\xDF\xAE\x04", block, sizeof block, &n), 0);
    ASSERT_EQ(n, 8u) << log.text(); // a block was made, not a failure byte
    EXPECT_FALSE(left);
}

} // namespace
