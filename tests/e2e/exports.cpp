// The contact kernel library finds the terminal's eight callbacks by name in
// the program's dynamic symbol table: both programs, the terminal build and
// the simulator build, must export them as defined functions. Read from the
// built files' ELF dynamic symbol tables, so no tool beyond the test itself
// is needed.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The names of the defined global functions of an ELF64 file's dynamic
// symbol table; empty when the file is not one or has none.
std::set<std::string> exported_functions(const std::string &path)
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
            if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC ||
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
            exported_functions(std::string(VQX_BINARY_DIR) + "/" + program);
        ASSERT_FALSE(names.empty()) << "no dynamic symbol table read";
        for (const char *name : callbacks)
            EXPECT_EQ(names.count(name), 1u) << name;
    }
}

} // namespace
