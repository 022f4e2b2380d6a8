// The CA public keys: the laid-out file, check values, the modulus over lines
// and its end, date ranges against a set clock, malformed lines, and the
// installation check.
#include "src/CAPK-Import.h"

#include "src/helper_emv_config.h"
#include "src/helper_hex.h"
#include "helpers.h"

#include <openssl/sha.h>

namespace {

// A published test key of 248 bytes (1984 bits): RID A000000003, index 94.
const char kModulus94[] =
    "ACD2B12302EE644F3F835ABD1FC7A6F62CCE48FFEC622AA8EF062BEF6FB8BA8BC68BBF6AB5870EED579BC3973E"
    "121303D34841A796D6DCBC41DBF9E52C4609795C0CCF7EE86FA1D5CB041071ED2C51D2202F63F1156C58A92D38"
    "BC60BDF424E1776E2BC9648078A03B36FB554375FC53D57C73F5160EA59F3AFC5398EC7B67758D65C9BFF7828B"
    "6B82D4BE124A416AB7301914311EA462C19F771F31B3B57336000DFF732D3B83DE07052D730354D297BEC72871"
    "DCCF0E193F171ABA27EE464C6A97690943D59BDABB2A27EB71CEEBDAFA1176046478FD62FEC452D5CA39329653"
    "0AA3F41927ADFE434A2DF2AE3054F8840657A26E0FC617";
const char kHash94[] = "C4A3C43CCF87327D136B804160E47D43B60E6E0F";

// A key block: RID, CAPKI, EXP, HASH, the modulus in lines of at most 80
// digits, and an empty line.
std::string block(const std::string &rid, const std::string &index, const std::string &exp,
                  const std::string &hash, const std::string &modulus, bool closing = true)
{
    std::string s = "RID=" + rid + "\nCAPKI=" + index + "\nEXP=" + exp + "\nHASH=" + hash + "\n";
    for (size_t at = 0; at < modulus.size(); at += 80)
        s += modulus.substr(at, 80) + "\n";
    return closing ? s + "\n" : s;
}

// The check value of a key, computed here.
std::string check_value(const std::string &rid, const std::string &index,
                        const std::string &modulus, const std::string &exp)
{
    std::vector<uint8_t> data = hex_bytes(rid + index + modulus + exp);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(data.data(), data.size(), digest);
    return hex_text(std::vector<uint8_t>(digest, digest + 20));
}

std::string modulus_of(size_t bytes, char digit = 'B')
{
    return "C" + std::string(bytes * 2 - 1, digit);
}

class Keys : public EmvConfigTest {
protected:
    void TearDown() override
    {
        releaseCAPKeys(keys_, count_);
        EmvConfigTest::TearDown();
    }
    int load(const std::string &text)
    {
        files_.write(CAPKEYS_FILE, text);
        return load_file();
    }
    int load_file()
    {
        releaseCAPKeys(keys_, count_);
        keys_ = nullptr;
        count_ = 0;
        return createCAPKeys(CAPKEYS_FILE, &keys_, &count_);
    }
    // "RID index bits" of each key.
    std::vector<std::string> loaded() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < count_; i++) {
            char index[8];
            snprintf(index, sizeof index, "%02X", (unsigned)keys_[i].index);
            out.push_back(hex_text({keys_[i].rid, keys_[i].rid + 5}) + " " + index + " " +
                          std::to_string(keys_[i].modulus_bits));
        }
        return out;
    }
    std::string laid_out() const { return files_.read(CAPKEYS_FILE); }

    CAPKEntry *keys_ = nullptr;
    int count_ = 0;
};

TEST_F(Keys, LaidOutFileLoadsEveryKey)
{
    ASSERT_EQ(load_file(), 0);
    EXPECT_EQ(loaded(), (std::vector<std::string>{"A000000999 01 1408", "A000000003 92 1408",
                                                   "A000000003 95 1152", "A000000003 99 1024"}));
    EXPECT_EQ(hex_text({keys_[1].hash, keys_[1].hash + 20}),
              "429C954A3859CEF91295F663C963E582ED6EB253");
    EXPECT_EQ(keys_[0].exponent[0], 0x03);
}

TEST_F(Keys, PublishedKeyOf248BytesAdded)
{
    ASSERT_EQ(load(laid_out() + block("A000000003", "94", "03", kHash94, kModulus94)), 0);
    ASSERT_EQ(count_, 5);
    EXPECT_EQ(loaded()[4], "A000000003 94 1984");
    EXPECT_EQ(hex_text({keys_[4].modulus, keys_[4].modulus + 248}), kModulus94);
}

TEST_F(Keys, OneWrongCheckValueLoadsNoKey)
{
    // One modulus digit changed in the third key block.
    std::string text = laid_out();
    size_t third = text.find("CAPKI=95");
    size_t modulus = text.find('\n', text.find("HASH=", third)) + 1;
    text[modulus + 10] = text[modulus + 10] == '0' ? '1' : '0';
    keys_ = (CAPKEntry *)0x1;
    count_ = 77;
    files_.write(CAPKEYS_FILE, text);
    EXPECT_EQ(createCAPKeys(CAPKEYS_FILE, &keys_, &count_), 3);
    // Nothing handed out.
    EXPECT_EQ(keys_, (CAPKEntry *)0x1);
    EXPECT_EQ(count_, 77);
    keys_ = nullptr;
    count_ = 0;
}

struct ModulusCase {
    const char *name;
    size_t bytes;
    bool closing;       // an empty line after the modulus
    const char *next;   // the line after the block
    std::vector<std::string> keys;
};

class ModulusEnd : public Keys, public ::testing::WithParamInterface<ModulusCase> {};

TEST_P(ModulusEnd, EndsAtAShortLineOrAtFullLength)
{
    const ModulusCase &c = GetParam();
    std::string m = modulus_of(c.bytes);
    std::string text = block("A000000003", "50", "03", check_value("A000000003", "50", m, "03"),
                             m, c.closing) +
                       c.next;
    // A second key that only loads when the line after the first is read as
    // it should be.
    std::string m2 = modulus_of(128, 'D');
    text += block("A000000004", "51", "03", check_value("A000000004", "51", m2, "03"), m2);
    ASSERT_EQ(load(text), 0);
    EXPECT_EQ(loaded(), c.keys);
}

INSTANTIATE_TEST_SUITE_P(
    Capkeys, ModulusEnd,
    ::testing::Values(
        ModulusCase{"ClosedByAnEmptyLine", 248, true, "", {"A000000003 50 1984", "A000000004 51 1024"}},
        // At 256 bytes the modulus is complete and the next line is consumed,
        // here one that would stop the reading.
        ModulusCase{"FullLengthConsumesTheNextLine", 256, false, "RID=A0000000\n",
                    {"A000000003 50 2048", "A000000004 51 1024"}},
        ModulusCase{"FullLengthThenEmptyLine", 256, false, "\n",
                    {"A000000003 50 2048", "A000000004 51 1024"}},
        // At 255 bytes the modulus goes on: two more bytes are too many, and
        // the reading stops with the key unfinished.
        ModulusCase{"JustShortOfFull", 255, false, "ABCD\n", {}},
        ModulusCase{"FullLengthThenHex", 256, false, "ABCD\n",
                    {"A000000003 50 2048", "A000000004 51 1024"}},
        // An EXP line right after the modulus ends it and is consumed.
        ModulusCase{"ExpEndsTheModulus", 128, false, "EXP=010001\n",
                    {"A000000003 50 1024", "A000000004 51 1024"}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Keys, MalformedLineKeepsTheKeysBeforeIt)
{
    std::string m = modulus_of(128);
    std::string good = block("A000000003", "50", "03", check_value("A000000003", "50", m, "03"), m);
    struct Case {
        const char *line;
    } cases[] = {{"RID=A0000000\n"}, {"CAPKI=5\n"}, {"EXP=0100\n"}, {"HASH=00\n"},
                 {"RID=A00000000G\n"}, {"0G0000\n"}};
    for (const Case &c : cases) {
        LogCapture log;
        ASSERT_EQ(load(good + c.line + good), 0) << c.line;
        EXPECT_EQ(count_, 1) << c.line;
        EXPECT_NE(log.text().find("reading stopped at line 10: "), std::string::npos) << c.line;
    }
}

TEST_F(Keys, DateRangesAgainstToday)
{
    std::string m = modulus_of(128);
    std::string key = block("A000000003", "50", "03", check_value("A000000003", "50", m, "03"), m);
    struct Case {
        const char *active;
        int keys;
    } cases[] = {
        {"240101-241231", 2}, {"240601-240601", 2}, {"240101-240531", 1},
        {"240602-241231", 1}, {"", 2},
        // Too short for two dates: malformed, ignored, the keys after it stay.
        {"240101-24123", 2}, {"2406", 2},
    };
    for (const Case &c : cases) {
        std::string text = key;
        if (*c.active)
            text += std::string("ACTIVE=") + c.active + "\n";
        text += key + "ACTIVE=000101-991231\n";
        ASSERT_EQ(load(text), 0);
        EXPECT_EQ(count_, c.keys) << c.active;
    }
}

TEST_F(Keys, MissingFileIsNoKeys)
{
    ASSERT_EQ(unlink(files_.at(CAPKEYS_FILE).c_str()), 0);
    EXPECT_EQ(load_file(), 0);
    EXPECT_EQ(count_, 0);
}

// The installation check reads the whole file and every key, whatever its
// dates.
TEST_F(Keys, InstallationCheck)
{
    std::string m = modulus_of(128);
    std::string key = block("A000000003", "50", "03", check_value("A000000003", "50", m, "03"), m);
    std::string last_byte_changed = check_value("A000000003", "51", m, "03");
    last_byte_changed.back() = last_byte_changed.back() == '0' ? '1' : '0';
    struct Case {
        const char *name;
        std::string text;
        int result, line;
    } cases[] = {
        {"LaidOut", laid_out(), 0, 0},
        {"Expired", "ACTIVE=200101-201231\n" + key, 0, 0},
        {"WrongCheckValue", key + block("A000000003", "51", "03", std::string(40, '0'), m), -1, 18},
        {"CheckValueWrongInItsLastByte", key + block("A000000003", "51", "03", last_byte_changed, m),
         -1, 18},
        {"ThreeByteExponent",
         key + block("A000000003", "51", "010001", check_value("A000000003", "51", m, "010001"), m),
         0, 0},
        {"BadRid", key + "RID=A0000000\n", -1, 10},
        {"UnknownKey", key + "FOO=1\n", -1, 10},
        {"BadModulus", key + "0G\n", -1, 10},
    };
    files_.mkdir("/home/zazu-zavu/VQXtempfiles");
    for (const Case &c : cases) {
        files_.write("/home/zazu-zavu/VQXtempfiles/capkeys.cfg", c.text);
        int line = -1;
        std::string reason;
        EXPECT_EQ(capkeys_check("/home/zazu-zavu/VQXtempfiles/capkeys.cfg", &line, &reason),
                  c.result)
            << c.name << ": " << reason;
        if (c.result != 0) {
            EXPECT_EQ(line, c.line) << c.name << ": " << reason;
        }
    }
}

} // namespace
