// The kernel libraries find the terminal's callbacks by name in the
// program's dynamic symbol table: both programs, the terminal build and the
// simulator build, must export them (the contact kernel's eight functions, the
// contactless ones with the transaction record and reader descriptors). Read
// from the built files' ELF dynamic symbol tables, so no tool beyond the test
// itself is needed.
#include <elf.h>
#include "helper_build_paths.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The names of the defined global symbols of one type (STT_FUNC functions,
// STT_OBJECT data) of an ELF64 file's dynamic symbol table; empty when the
// file is not one or has none.
std::set<std::string> exported(const std::string &path, int type)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    Elf64_Ehdr eh;
    if (file.size() < sizeof eh)
        return names;
    memcpy(&eh, file.data(), sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_shoff + (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr) > file.size())
        return names;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    memcpy(sections.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr &s : sections) {
        if (s.sh_type != SHT_DYNSYM || s.sh_link >= sections.size() ||
            s.sh_offset + s.sh_size > file.size())
            continue;
        const Elf64_Shdr &strings = sections[s.sh_link];
        if (strings.sh_offset + strings.sh_size > file.size())
            continue;
        for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= s.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            memcpy(&sym, file.data() + s.sh_offset + at, sizeof sym);
            if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != type ||
                ELF64_ST_BIND(sym.st_info) != STB_GLOBAL || sym.st_name >= strings.sh_size)
                continue;
            const char *name = file.data() + strings.sh_offset + sym.st_name;
            names.insert(std::string(name, strnlen(name, strings.sh_size - sym.st_name)));
        }
    }
    return names;
}

TEST(Exports, BothProgramsExportTheEightCallbacks)
{
    const char *const callbacks[] = {
        "callback_auth",       "callback_reversal",
        "callback_referral",   "callback_completion",
        "callback_store_proprietary_tlv", "callback_get_pin",
        "callback_set_status", "callback_log_info",
    };
    for (const char *program : {"vqx", "vqx-sim"}) {
        SCOPED_TRACE(program);
        std::set<std::string> names =
            exported(std::string(VQX_BINARY_DIR) + "/" + program, STT_FUNC);
        ASSERT_FALSE(names.empty()) << "no dynamic symbol table read";
        for (const char *name : callbacks)
            EXPECT_EQ(names.count(name), 1u) << name;
    }
}

// The contactless entry point finds the seven callbacks, the transaction
// record and the reader descriptors by name too.
TEST(Exports, BothProgramsExportTheContactlessCallbacksAndRecord)
{
    const char *const callbacks[] = {
        "ctls_process_events",      "ctls_send_signals",         "ctls_send_raw_data",
        "ctls_send_user_interface", "ctls_send_outcome_param",   "ctls_online_auth_exchange",
        "ctls_check_exception_file",
    };
    for (const char *program : {"vqx", "vqx-sim"}) {
        SCOPED_TRACE(program);
        std::string path = std::string(VQX_BINARY_DIR) + "/" + program;
        std::set<std::string> functions = exported(path, STT_FUNC);
        std::set<std::string> data = exported(path, STT_OBJECT);
        ASSERT_FALSE(functions.empty()) << "no dynamic symbol table read";
        for (const char *name : callbacks)
            EXPECT_EQ(functions.count(name), 1u) << name;
        for (const char *name : {"transact", "CTLS_handle", "SCR_handle"})
            EXPECT_EQ(data.count(name), 1u) << name;
    }
}

} // namespace
