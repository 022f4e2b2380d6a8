/*
 * The EMV configuration files (see CONF-Import.h).
 */
#include "src/CONF-Import.h"

#include "platform/root.h"
#include "src/VQXConfig.h"
#include "src/convert.h"
#include "src/emvL2config.h"
#include "src/emvL2utils.h"
#include "src/logging.h"
#include "src/tlv.h"
#include "src/utils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iniparser.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Splits the EMV configuration into one file per section each day and fills the terminal, kernel
// and application records from those files; the contactless configuration is read straight into
// records of its own. Lines go from LineReader through split_line into a map, which is written to
// a staged folder, and swap_in then exchanges that folder with the live one. The date marker is
// written last, so an unfinished split is repeated. Contactless property values pass through a
// global journal, which lets a refused file be undone. Small ini files add rules per RID and
// country.
const size_t kEmvLineMax = 254;
// Both limits count the characters of a line without its line end.
const size_t kCtlsLineMax = 1279;
const size_t kSectionDigitsMin = 10;
const size_t kSectionDigitsMax = 31;
// Tags kept in the file named after the section itself, for the application record. The other tags
// of a RID or AID section go to its ".terminal" file.
const uint32_t kApplicationTags[] = {0x97, 0x9F01, 0x9F06, 0x9F09, 0x9F1B, 0x9F49, 0xE001};
// The only tags reconfigtkernelInfo passes on to the kernel when an application is selected.
const uint32_t kKernelInfoTags[] = {0x9F33, 0x9F35, 0x9F40};

// Empty text is not hex, so a caller needs no separate test for an empty key or value.
bool all_hex(const std::string &text)
{
    for (char c : text)
        if (!isxdigit((unsigned char)c))
            return false;
    return !text.empty();
}

/* A key as a tag number: an even number of hex digits, at most 4 bytes; 0
 * for anything else. */
uint32_t hexstrtoul(const std::string &key)
{
    // Odd lengths are refused, not padded: "9F3" gives 0 where "9F33" gives 0x9F33. Eight digits
    // fill 32 bits exactly, so the cast below loses nothing. The key "00" gives 0 too and so
    // counts as no tag.
    if (key.size() % 2 != 0 || key.size() > 8 || !all_hex(key))
        return 0;
    return (uint32_t)strtoul(key.c_str(), nullptr, 16);
}

std::string cut_line_end(const std::string &text)
{
    // Without a line end find_first_of returns npos, and substr then keeps the whole text.
    return text.substr(0, text.find_first_of("\r\n"));
}

std::string trimmed(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

// Gets the part before the '='; the callers drop lines without one beforehand. The key is not
// trimmed, so a comment sign after a leading blank is not recognised.
bool is_comment(const std::string &key)
{
    return (!key.empty() && key[0] == '#') || key.rfind("//", 0) == 0;
}

/* Reads the lines of a text file one by one, counting them; a line longer
 * than max characters (without its line end) is reported as such. */
class LineReader {
public:
    // The three extra places are for "\r\n" and the closing NUL, so a line of exactly max
    // characters is read in one piece with either kind of line end.
    LineReader(const char *path, size_t max) : max_(max), buffer_(max + 3)
    {
        file_ = vqx_fopen(path, "r");
    }
    // The reader owns its FILE; a copy would close it a second time.
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader()
    {
        if (file_)
            fclose(file_);
    }
    // To be asked before the first next(), which reads from the file without testing it.
    bool open() const { return file_ != nullptr; }
    /* The next line: 1, 0 at the end, -1 for a line over the limit. */
    int next(std::string *line)
    {
        if (fgets(buffer_.data(), (int)buffer_.size(), file_) == nullptr)
            return 0;
        number_++;
        size_t n = strlen(buffer_.data());
        // The last line of a file may lack its '\n'. Only when the line end is missing before the
        // end of the file was the buffer too small.
        bool ended = n > 0 && buffer_[n - 1] == '\n';
        *line = std::string(buffer_.data(), n);
        if (!ended && !feof(file_)) {
            /* Too long: the rest of the line is skipped. */
            int c;
            while ((c = fgetc(file_)) != EOF && c != '\n')
                ;
            return -1;
        }
        // Text can also take up the places meant for the line end: with a limit of 254, a line of
        // 255 characters and '\n' fits the buffer and is refused only here.
        if (cut_line_end(*line).size() > max_)
            return -1;
        return 1;
    }
    // The 1-based number of the line read last; overlong lines count as well, so a fault can name
    // them.
    int number() const { return number_; }

private:
    FILE *file_ = nullptr;
    size_t max_;
    std::vector<char> buffer_;
    int number_ = 0;
};

/* ---- The split of emv.cfg ---- */

struct Split {
    std::map<std::string, std::string> files; /* name -> content */
    // The section that takes the following tag lines; "terminal" until the first RID or AID line
    // in force.
    std::string section = "terminal";
};

bool is_application_tag(uint32_t tag)
{
    for (uint32_t t : kApplicationTags)
        if (t == tag)
            return true;
    return false;
}

/* The reason a section name is refused, or "" when it is sound. */
std::string section_name_fault(const std::string &name)
{
    // One closing '*' marks a partial name and is not counted as a digit. The name becomes a file
    // name, and since it is hex only it can neither hold a path separator nor equal "terminal".
    // Odd lengths are allowed, since a partial AID may end in the middle of a byte.
    std::string digits = name;
    if (!digits.empty() && digits.back() == '*')
        digits.pop_back();
    if (digits.size() < kSectionDigitsMin || digits.size() > kSectionDigitsMax)
        return "section name \"" + name + "\" is not 10 to 31 hex digits";
    if (!all_hex(digits))
        return "section name \"" + name + "\" is not hex";
    return "";
}

/* One line of emv.cfg; false with *reason when the file must be refused. */
bool split_line(Split *split, const std::string &raw, bool *active, bool strict,
                std::string *reason)
{
    // Lines without '=' are no entries and are passed over, in strict mode as well.
    size_t eq = raw.find('=');
    if (eq == std::string::npos)
        return true;
    std::string key = cut_line_end(raw.substr(0, eq));
    std::string value = raw.substr(eq + 1);
    // The value ends at a second '=', so "9F33=E0F8C8=note" yields E0F8C8. Blanks around the value
    // go, those around the key stay.
    value = trimmed(cut_line_end(value.substr(0, value.find('='))));
    if (value.empty() || is_comment(key))
        return true;
    if (key == "ACTIVE") {
        // Thirteen characters are two YYMMDD dates with one separator, as in "260101-261231": the
        // dates start at 0 and 7, and the character between them is not looked at. A value of
        // another length leaves the state as it was.
        if (value.size() == 13)
            *active = validToday(value.substr(0, 6).c_str(), value.substr(7, 6).c_str()) == 1;
        return true;
    }
    // An ACTIVE range lasts until the next ACTIVE line, across section lines too. What lies
    // outside its range is dropped before any check, also in strict mode, and an RID or AID line
    // dropped here opens no section.
    if (!*active)
        return true;
    if (key == "RID" || key == "AID") {
        *reason = section_name_fault(value);
        if (!reason->empty())
            return false;
        bool partial = value.back() == '*';
        std::string name = partial ? value.substr(0, value.size() - 1) : value;
        // The name is compared without its '*', so "A000000004" and "A000000004*" clash. The same
        // section may still stand twice in the source if only one of the two is in force today.
        if (split->files.count(name)) {
            *reason = "section " + name + " appears twice";
            return false;
        }
        // Creating the entry here gives each section a file of its own even when no application
        // tag follows; getConfigFilename finds an AID section by that file. E001 carries the
        // partial mark on to read_application_file.
        split->files[name] = partial ? "E001=01\n" : "E001=00\n";
        split->section = name;
        return true;
    }
    uint32_t tag = hexstrtoul(key);
    // Outside strict mode an unreadable key is copied as it is; the readers see it as tag 0, which
    // matches no slot.
    if (strict && tag == 0) {
        *reason = "\"" + key + "\" is not a tag";
        return false;
    }
    if (strict && (value.size() > 64 || value.size() % 2 != 0 || !all_hex(value))) {
        *reason = "value of " + key + " is not hex of at most 32 bytes";
        return false;
    }
    std::string file = split->section;
    // Within section A000000004, "9F09=0002" goes to the file A000000004 and "9F33=E0F8C8" to
    // A000000004.terminal. Lines of the terminal section all stay in "terminal".
    if (file != "terminal" && !is_application_tag(tag))
        file += ".terminal";
    // The line written is never longer than the one read, so it fits the buffer of read_live_file,
    // which is sized by the same limit.
    split->files[file] += key + "=" + value + "\n";
    return true;
}

// Stops at the first file that fails and leaves the earlier ones in the folder; both callers of
// emv_config_split remove the whole folder afterwards.
bool write_split(const Split &split, const std::string &folder, ConfigFault *fault)
{
    for (const auto &[name, content] : split.files) {
        emv_file_step_reached("section file");
        std::string path = folder + "/" + name;
        // O_EXCL makes a file that already exists an error, so the folder must be a fresh one and
        // nothing left over can mix with the new split.
        int fd = vqx_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        bool written = fd >= 0 && write_all(fd, content.data(), content.size()) &&
                       file_sync(fd) == 0;
        // A write error may show up only when the file is closed, so a failed close counts as a
        // failed write.
        if (fd >= 0 && close(fd) != 0)
            written = false;
        if (!written) {
            fault->reason = "cannot write " + name + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

bool same_date(const unsigned char a[3], const unsigned char b[3])
{
    return memcmp(a, b, 3) == 0;
}

// The marker is the three raw bytes of getYYMMDD. A missing or short one gives false, which makes
// processConfigFiles split again.
bool read_date_marker(unsigned char date[3])
{
    int fd = vqx_open(EMV_CONFIG_DATE, O_RDONLY);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, date, 3);
    close(fd);
    return n == 3;
}

bool write_date_marker(const unsigned char date[3])
{
    return file_replace(EMV_CONFIG_DATE, [&](int fd) { return write_all(fd, date, 3); },
                        0644) == REPLACE_DONE;
}

/* Puts the folder staged beside the live one in its place, in one step: the
 * live folder is the old one or the new one at every moment. The exchange is
 * put on the disk (the parent folder synced) before this returns true, so
 * that nothing written after it -- the date marker -- can reach the disk
 * before it. */
bool swap_in(const std::string &staged)
{
    std::string from = vqx_path(staged.c_str()), to = vqx_path(EMV_LIVE_FOLDER);
    struct stat st;
    // On the first run there is no live folder to exchange with, and a plain rename puts the
    // staged one in place.
    bool exchanged = stat(to.c_str(), &st) == 0;
    if (!exchanged && rename(from.c_str(), to.c_str()) != 0)
        return false;
    // After the exchange the staged path holds the former live folder, which is why that path is
    // removed further down.
    if (exchanged &&
        renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0)
        return false;
    emv_file_step_reached("swapped");
    // When this sync fails the new folder is already in place, yet false is returned: the marker
    // is then not written and the next call repeats the split.
    bool synced = sync_path(EMV_CONFIG_FOLDER);
    if (exchanged)
        remove_tree(staged.c_str()); /* now the old folder */
    return synced;
}

void log_fault(const char *file, const ConfigFault &fault)
{
    // The VQX_LOG calls here pass one argument fewer than their format has conversions; the
    // leading %s is not for the caller to fill. A new call must keep to that.
    VQX_LOG("%s%s refused at line %d: %s\n", file, fault.line, fault.reason.c_str());
}

/* ---- Readers of the live files ---- */

using LineFn = std::function<void(uint32_t tag, const std::string &key, const std::string &value)>;

/* Calls fn for each KEY=VALUE line of a live file; false when it cannot be opened. */
bool read_live_file(const std::string &name, const LineFn &fn)
{
    std::string path = std::string(EMV_LIVE_FOLDER) + "/" + name;
    FILE *file = vqx_fopen(path.c_str(), "r");
    if (file == nullptr)
        return false;
    // Sized like the buffer of LineReader: 254 characters, the line end and the NUL.
    char line[kEmvLineMax + 3];
    while (fgets(line, sizeof line, file)) {
        std::string text = line;
        size_t eq = text.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = cut_line_end(text.substr(0, eq));
        std::string value = cut_line_end(text.substr(eq + 1));
        // A key that is no tag still reaches fn, with tag 0; the callbacks have to let it fall
        // through.
        fn(hexstrtoul(key), key, value);
    }
    fclose(file);
    return true;
}

OBJECT *terminal_slot(Property *property, uint32_t tag)
{
    // Tag 0 stands for an unreadable key and must not match a slot that has no tag. 0xDFDF09 is
    // never taken from the files, even if the property has a slot for it.
    if (tag == 0 || tag == 0xDFDF09)
        return nullptr;
    for (OBJECT &o : property->object)
        if (o.tag == tag)
            return &o;
    return nullptr;
}

OBJECT *kernel_slot(KernelInfo *kernel, uint32_t tag)
{
    for (OBJECT &o : kernel->object)
        if (tag != 0 && o.tag == tag)
            return &o;
    return nullptr;
}

bool read_application_file(APPL *appl, const std::string &file)
{
    return read_live_file(file, [appl](uint32_t tag, const std::string &, const std::string &v) {
        // The partial mark written by split_line has a fixed place, slot 7, and is stored as a
        // number and not as hex bytes.
        if (tag == 0xE001) {
            configOBJECTint(&appl->object[7], v.c_str());
            return;
        }
        // Slot 0 holds the AID by which the files are chosen, so it is not set from them; slot 3
        // is left alone too.
        for (int s = 1; s < 7; s++)
            if (s != 3 && appl->object[s].tag == tag)
                configOBJECT(&appl->object[s], v.c_str());
    });
}

bool live_file_exists(const std::string &name)
{
    std::string path = std::string(EMV_LIVE_FOLDER) + "/" + name;
    struct stat st;
    // Only a regular file counts; a folder of that name is no section.
    return vqx_stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* The live file of an application name: a RID names its own file; an AID the
 * longest prefix above 10 characters that has a file. "" for none. */
std::string getConfigFilename(const std::string &name)
{
    if (name.size() > 32 || name.size() < 10)
        return "";
    // A RID is returned without looking for its file, so a caller learns that it is missing only
    // when the file is opened.
    if (name.size() == 10)
        return name;
    // For A0000000041010 the names of 14, 13, 12 and 11 characters are tried in turn. The search
    // stops before the RID of 10, so callers that want the RID's values ask for them separately.
    for (size_t n = name.size(); n > 10; n--)
        if (live_file_exists(name.substr(0, n)))
            return name.substr(0, n);
    return "";
}

std::string aid_text(const OBJECT &o)
{
    // 32 bytes give 64 digits and a NUL, which fit. An empty or longer object gives "", for which
    // getConfigFilename finds no file.
    char hex[80] = "";
    if (o.length > 0 && o.length <= 32)
        ToHEX(hex, sizeof hex, o.value, o.length);
    return hex;
}

} // namespace

/* ---- The daily split ---- */

int emv_config_split(const char *source, const char *folder, bool strict, ConfigFault *fault)
{
    LineReader in(source, kEmvLineMax);
    if (!in.open()) {
        fault->line = 0;
        fault->reason = std::string("cannot open ") + source;
        return -1;
    }
    Split split;
    // The terminal file is created even if no terminal tag follows, because configProperty fails
    // when it cannot open it.
    split.files["terminal"] = "E001=00\n";
    // Lines ahead of the first ACTIVE line are in force.
    bool active = true;
    std::string line;
    int got;
    while ((got = in.next(&line)) != 0) {
        fault->line = in.number();
        if (got < 0) {
            fault->reason = "line longer than 254 characters";
            return -1;
        }
        if (!split_line(&split, line, &active, strict, &fault->reason))
            return -1;
    }
    fault->line = 0;
    return write_split(split, folder, fault) ? 0 : -1;
}

int processConfigFiles(const char *name)
{
    unsigned char today[3], last[3];
    // Read once, before the split. If midnight passes meanwhile, the marker names the old day and
    // the next call splits again.
    getYYMMDD(today);
    if (read_date_marker(last) && same_date(last, today))
        return 0;
    std::string source = std::string(EMV_CONFIG_FOLDER) + "/" + (name ? name : "");
    // Staged beside the live folder because a rename works only within one file system.
    std::string staged = std::string(EMV_LIVE_FOLDER) + ".new";
    /* A split cut short earlier left its folder: it was never in use. */
    emv_file_step_reached("staging");
    remove_tree(staged.c_str());
    if (vqx_mkdir(staged.c_str(), 0755) != 0) {
        VQX_LOG("%sCannot create %s: %s\n", staged.c_str(), strerror(errno));
        return -1;
    }
    ConfigFault fault;
    // Not strict: a line with an odd tag or value does not stop the daily split, while an overlong
    // line or a bad or repeated section name does. The live folder and the marker then stay as
    // they were, and the next call tries again.
    if (emv_config_split(source.c_str(), staged.c_str(), false, &fault) != 0) {
        log_fault(source.c_str(), fault);
        remove_tree(staged.c_str());
        return -1;
    }
    /* The new files and their folder are on the disk before the folder is
     * put in place: a power cut never leaves a live folder of empty files. */
    if (!sync_path(staged.c_str())) {
        VQX_LOG("%sCannot sync %s: %s\n", staged.c_str(), strerror(errno));
        remove_tree(staged.c_str());
        return -1;
    }
    emv_file_step_reached("swap");
    if (!swap_in(staged)) {
        VQX_LOG("%sCannot put %s in place: %s\n", staged.c_str(), strerror(errno));
        remove_tree(staged.c_str());
        return -1;
    }
    emv_file_step_reached("date");
    // Must stay the last step, since a marker of today makes the calls that follow return at once.
    // If it cannot be written, the new folder is live all the same and only the work is repeated.
    if (!write_date_marker(today)) {
        VQX_LOG("%sCannot write %s\n", EMV_CONFIG_DATE);
        return -1;
    }
    return 0;
}

int emv_config_check(const char *source, ConfigFault *fault)
{
    // A folder of its own, so that a check touches neither the live folder nor a staged one.
    std::string scratch = std::string(EMV_CONFIG_FOLDER) + "/check.new";
    remove_tree(scratch.c_str());
    if (vqx_mkdir(scratch.c_str(), 0755) != 0) {
        fault->line = 0;
        fault->reason = "cannot create a scratch folder";
        return -1;
    }
    // Runs the same split as the daily one, including the writing of the files, so a check also
    // fails when the disk does not take them.
    int rc = emv_config_split(source, scratch.c_str(), true, fault);
    remove_tree(scratch.c_str());
    return rc;
}

/* ---- Readers of the live folder ---- */

int configProperty(Property *property, KernelInfo *kernel)
{
    bool read = read_live_file("terminal", [&](uint32_t tag, const std::string &,
                                               const std::string &value) {
        // The terminal's own slots come first; a tag goes to the kernel's record only if the
        // property has no slot for it. Tags known to neither are ignored.
        OBJECT *o = terminal_slot(property, tag);
        if (o == nullptr)
            o = kernel_slot(kernel, tag);
        if (o)
            configOBJECT(o, value.c_str());
    });
    if (!read)
        return -1;
    OBJECT *auth_dol = terminal_slot(property, 0xDFDF06);
    // Default for a file that gave this object no value.
    if (auth_dol && auth_dol->length == 0)
        configOBJECT(auth_dol, "8A");
    // The RID's file is applied first and the AID's after it, so the more specific section has the
    // last word. The results are not looked at: an application without a section keeps the values
    // it has.
    for (uint32_t i = 0; i < property->appl_count; i++) {
        std::string aid = aid_text(property->appl[i].object[0]);
        configApplication(&property->appl[i], aid.substr(0, 10).c_str());
        configApplication(&property->appl[i], aid.c_str());
    }
    return 0;
}

int configApplication(APPL *appl, const char *name)
{
    std::string file = getConfigFilename(name ? name : "");
    if (file.empty() || !read_application_file(appl, file))
        return -1;
    return 0;
}

int reconfigterminalInfo(Property *property, const char *name)
{
    std::string file = getConfigFilename(name ? name : "");
    if (file.empty())
        return -1;
    // The file ".terminal" exists only if the section had a tag outside kApplicationTags, so -1 is
    // also the normal answer for a section without such tags.
    bool read = read_live_file(file + ".terminal", [property](uint32_t tag, const std::string &,
                                                              const std::string &value) {
        if (OBJECT *o = terminal_slot(property, tag))
            configOBJECT(o, value.c_str());
    });
    return read ? 0 : -1;
}

void configureSelectedApplication(PARAMS *block, const char *aid)
{
    Property *property = block ? block->property : nullptr;
    if (property == nullptr || aid == nullptr || property->appl_count == 0)
        return;
    // The selected application is taken to be entry 0 of the property. The RID's values and
    // response codes are applied first and the AID's afterwards, so that the AID's override them;
    // the order of these calls matters.
    std::string rid = std::string(aid).substr(0, 10);
    configApplication(&property->appl[0], rid.c_str());
    reconfigterminalInfo(property, rid.c_str());
    loadARCs(rid.c_str());
    configApplication(&property->appl[0], aid);
    reconfigterminalInfo(property, aid);
}

void reconfigtkernelInfo(EMV_HANDLE context, const char *aid)
{
    if (aid == nullptr)
        return;
    // The records come from the global params, the context from the caller. Without a property or
    // kernel record only the context is updated.
    Property *property = params.property;
    KernelInfo *kernel = property ? property->kernel_info : nullptr;
    std::string rid = std::string(aid).substr(0, 10);
    for (const std::string &name : {getConfigFilename(aid), getConfigFilename(rid)}) {
        if (name.empty())
            continue;
        read_live_file(name + ".terminal", [&](uint32_t tag, const std::string &,
                                              const std::string &value) {
            bool kernel_tag = false;
            for (uint32_t t : kKernelInfoTags)
                kernel_tag |= t == tag;
            if (!kernel_tag)
                return;
            if (kernel)
                configOBJECT(kernel_slot(kernel, tag), value.c_str());
            /* The kernel's context takes values of at most 32 bytes. */
            uint8_t bytes[33];
            // Tested before the conversion because FromHEX is not given the size of the buffer: 64
            // digits make at most 32 bytes.
            if (value.size() > 64 || value.size() % 2 != 0 || !all_hex(value))
                return;
            int n = FromHEX(bytes, value.c_str());
            if (n < 1)
                return;
            EMV_ContextRemoveTag(context, tag);
            EMV_ContextSetTagValue(context, tag, bytes, (uint32_t)n);
        });
    }
}

/* ---- Rules per RID and country ---- */

int fallbackAllowed(const char *rid)
{
    // A malformed RID does not block fallback.
    if (rid == nullptr || strlen(rid) != 10) {
        log_printf("fallbackAllowed:  Invalid RID\n");
        return 1;
    }
    dictionary *ini = config_load(EMV_FALLBACK_FILE);
    // The comparison binds tighter than the ?:, so this reads (first or second RID) ? 0 : 1.
    // Without the file these two RIDs get 0 and others get 1.
    if (ini == nullptr)
        return strcmp(rid, "A000000004") == 0 || strcmp(rid, "A000000065") == 0 ? 0 : 1;
    std::string key = std::string(rid) + ":ApplicationBlocked";
    // The entry is returned as it stands, so a 0 in the file means not allowed in spite of the
    // key's name. A RID without an entry gets 1.
    int allowed = iniparser_getint(ini, key.c_str(), 1);
    iniparser_freedict(ini);
    return allowed;
}

int bypassSupported(const char *rid, const char *country, const char *date)
{
    /* Both parts of the key must have their sizes, which also bounds it. */
    if (rid == nullptr || country == nullptr || date == nullptr || strlen(country) != 4 ||
        strlen(rid) != 10)
        return 0;
    dictionary *ini = config_load(EMV_PINBYPASS_FILE);
    if (ini == nullptr)
        return 0;
    std::string section = country;
    // Copied into a string because the text belongs to the dictionary, which is freed before the
    // date is examined.
    std::string expiry = iniparser_getstring(ini, (section + ":" + rid).c_str(), "");
    int mode = iniparser_getint(ini, (section + ":Mode").c_str(), 0);
    iniparser_freedict(ini);
    bool six_digits = expiry.size() >= 6;
    for (size_t i = 0; six_digits && i < 6; i++)
        six_digits = isdigit((unsigned char)expiry[i]);
    // Exactly six leading digits are wanted: "261231" and "261231 note" pass, "20261231" is
    // refused. A missing entry is empty and ends here too, so a RID that is not listed under the
    // country gets 0.
    if (!six_digits || (expiry.size() > 6 && isdigit((unsigned char)expiry[6])))
        return 0;
    if (!checkExpiryDate(date, expiry.substr(0, 6).c_str()))
        return 0;
    // The mode belongs to the country and not to the RID; without a Mode entry it is 0.
    return mode;
}

void loadARCs(const char *rid)
{
    if (rid == nullptr || strlen(rid) > 11)
        return;
    dictionary *ini = config_load(EMV_ARC_FILE);
    if (ini == nullptr)
        return;
    const struct {
        const char *key, *tag;
    } lists[] = {{"Approve", "\xDF\xDF\x50"}, {"Refer", "\xDF\xDF\x51"}};
    for (const auto &l : lists) {
        std::string key = std::string(rid) + ":" + l.key;
        const char *codes = iniparser_getstring(ini, key.c_str(), nullptr);
        // The codes are stored as the characters they are written in, not converted from hex. A
        // list of odd length cannot consist of whole two-character codes and is skipped.
        if (codes && strlen(codes) % 2 == 0)
            tlvPutData(l.tag, codes, (uint32_t)strlen(codes));
    }
    iniparser_freedict(ini);
}

// Returns 0 when done or when there is no file, 1 for a bad APPLICATION value, 2 for a bad tag, 3
// for an overlong line or a bad value, and 4 when an object was not stored. Objects are stored
// line by line, so those ahead of a faulty line stay.
int processConfigInit(const char *path, Property *property)
{
    LineReader in(path, kEmvLineMax);
    if (!in.open())
        return 0;
    // Empty until the first APPLICATION line; up to there update_object gets a length of 0.
    std::vector<uint8_t> aid;
    std::string line;
    int got;
    while ((got = in.next(&line)) != 0) {
        size_t eq = line.find('=');
        if (got < 0)
            return 3;
        if (eq == std::string::npos)
            continue;
        std::string key = cut_line_end(line.substr(0, eq));
        // Unlike in split_line the value runs to the end of the line, so a second '=' makes it
        // non-hex and ends the reading with 3.
        std::string value = trimmed(cut_line_end(line.substr(eq + 1)));
        if (value.empty() || is_comment(key))
            continue;
        std::vector<uint8_t> bytes(value.size() / 2 + 1);
        bool hex = value.size() % 2 == 0 && all_hex(value);
        if (key == "APPLICATION") {
            if (!hex)
                return 1;
            aid.assign(bytes.begin(), bytes.begin() + FromHEX(bytes.data(), value.c_str()));
            continue;
        }
        uint32_t tag = hexstrtoul(key);
        if (tag == 0)
            return 2;
        if (!hex)
            return 3;
        int n = FromHEX(bytes.data(), value.c_str());
        if (update_object(property, aid.data(), (int)aid.size(), tag, bytes.data(), n) != 0)
            return 4;
    }
    return 0;
}

/* ---- Contactless configuration ---- */

namespace {

// The order is part of the meaning: new_ctls_property sets defaults by slot number, so a tag
// inserted near the front would shift them.
const uint32_t kCtlsTerminalTags[CTLS_TERMINAL_OBJECTS] = {
    0x5F2A,   0x5F57,   0x9C00,   0x9C01,   0x9C09,   0x9C20,   0x9F16,   0x9F1A,   0x9F1C,
    0x9F1E,   0x9F25,   0x9F33,   0x9F4E,   0xFF0D,   0xFF0E,   0xFF0F,   0xDF8104, 0xDF8105,
    0xDF811C, 0xDF811D, 0xDFDF01, 0xDFDF06, 0xDFDF13, 0xDFDF14, 0xDFDF16, 0xDFDF20, 0xDFDF21,
    0xDFDF23, 0xDFDF24, 0xDFDF25, 0xDFDF26, 0xDFDF50, 0xDFDF51, 0xDFDF52, 0xDFDF53, 0xDFDF54,
    0xDFDF55, 0xDFDF56, 0xDFDF57, 0xDFDF58, 0xDFDF59, 0xDFDF60, 0xDFDF99, 0x70,
};
// 0x84 must stay first here and in the DRL table, because update_ctls_object writes the section's
// id to slot 0.
const uint32_t kCtlsApplicationTags[CTLS_APPLICATION_OBJECTS] = {
    0x84,     0x9C,     0x9F01,   0x9F06,   0x9F09,   0x9F6D,   0x9F15,   0x9F35,   0x9F40,
    0x9F6E,   0x9F7E,   0xDF810C, 0xDF8117, 0xDF8118, 0xDF8119, 0xDF811A, 0xDF811B, 0xDF811E,
    0xDF811F, 0xDF8120, 0xDF8121, 0xDF8122, 0xDF8123, 0xDF8124, 0xDF8125, 0xDF8126, 0xDF812C,
    0xDF812D, 0xDF8130, 0xDF8131, 0xFF0D,   0xFF0E,   0xFF0F,   0x70,
};
const uint32_t kCtlsDrlTags[CTLS_DRL_OBJECTS] = {0x84, 0x9F5A, 0xDF01, 0xDF02,
                                                  0xDF03, 0xDF04, 0xDF05};
/* Slot of each tag in a reader combination; slot 1 holds the COMB value. */
const struct {
    uint32_t tag;
    int slot;
} kCombinationSlots[] = {{0x9F2A, 0}, {0x9C, 2},   {0xDF01, 3}, {0xDF02, 4}, {0xDF03, 5},
                         {0xDF04, 6}, {0x9F1B, 7}, {0xDF05, 8}, {0x9F66, 9}, {0x9F29, 10},
                         {0xDF06, 11}, {0xDF07, 12}, {0xDF08, 13}};
// Only this many records get their tags. The slots of records beyond keep tag 0, which find_ctls
// never matches.
const int kCtlsTaggedApplications = 16;
const int kCtlsTaggedDrls = 4;

// The value has to come from malloc because free_ctls_objects frees it. Without memory the slot
// simply stays unset.
void set_ctls_default(CTLS_OBJECT *o, uint8_t byte)
{
    o->value = (unsigned char *)malloc(1);
    if (o->value == nullptr)
        return;
    o->value[0] = byte;
    o->length = 1;
    o->set = 1;
}

// Resets the whole object, its tag included, so a second call finds null pointers and does no
// harm.
void free_ctls_objects(CTLS_OBJECT *objects, int n)
{
    for (int i = 0; i < n; i++) {
        free(objects[i].value);
        objects[i] = CTLS_OBJECT{};
    }
}

// calloc leaves the pointers null until they are filled, so freeContactlessProperty can also clear
// a property that was only half built.
CTLS_PROPERTY *new_ctls_property(void)
{
    VQX_LOG("%sInitialize Terminal Properties\n");
    CTLS_PROPERTY *p = (CTLS_PROPERTY *)calloc(1, sizeof(CTLS_PROPERTY));
    if (p == nullptr) {
        log_printf("malloc failed for init TERM\n");
        return nullptr;
    }
    for (int i = 0; i < CTLS_TERMINAL_OBJECTS; i++)
        p->object[i].tag = kCtlsTerminalTags[i];
    // Slots 2 to 5 are the tags 9C00, 9C01, 9C09 and 9C20.
    set_ctls_default(&p->object[2], 0x0C);
    set_ctls_default(&p->object[3], 0x20);
    set_ctls_default(&p->object[4], 0x02);
    set_ctls_default(&p->object[5], 0x00);
    VQX_LOG("%sInitialize Applications Properties\n");
    p->appl = (CTLS_APPLICATION *)calloc(CTLS_APPLICATIONS, sizeof(CTLS_APPLICATION));
    if (p->appl == nullptr) {
        log_printf("realloc failed for ctls init APP\n");
        freeContactlessProperty(p);
        return nullptr;
    }
    for (int a = 0; a < kCtlsTaggedApplications; a++)
        for (int i = 0; i < CTLS_APPLICATION_OBJECTS; i++)
            p->appl[a].object[i].tag = kCtlsApplicationTags[i];
    VQX_LOG("%sInitialize DynamicLimits Properties\n");
    p->drl = (CTLS_DRL *)calloc(CTLS_DRLS, sizeof(CTLS_DRL));
    if (p->drl == nullptr) {
        log_printf("realloc failed for ctls init DRL\n");
        freeContactlessProperty(p);
        return nullptr;
    }
    for (int d = 0; d < kCtlsTaggedDrls; d++)
        for (int i = 0; i < CTLS_DRL_OBJECTS; i++)
            p->drl[d].object[i].tag = kCtlsDrlTags[i];
    return p;
}

/* Journals a new value of one object: false when the journal is full or no
 * memory is left. */
bool journal_ctls(CTLS_OBJECT *o, const unsigned char *value, int length, uint32_t tag)
{
    if (new_elements >= CONFIG_UPDATES || new_elements < 0)
        return false;
    unsigned char *copy = (unsigned char *)malloc(length > 0 ? (size_t)length : 1);
    if (copy == nullptr) {
        log_printf("update_object malloc failed for tag %ld length %d\n", (long)tag, length);
        return false;
    }
    if (length > 0)
        memcpy(copy, value, (size_t)length);
    // The old value is not freed: its pointer, length and set mark move into the journal, so that
    // the object can be put back. Only after the copy has succeeded is anything changed.
    new_ctls_config[new_elements++] =
        CtlsConfigUpdate{o, o->value, (int)o->length, o->set, copy};
    o->value = copy;
    o->length = (uint32_t)length;
    o->set = 1;
    return true;
}

CTLS_OBJECT *find_ctls(CTLS_OBJECT *objects, int n, uint32_t tag)
{
    for (int i = 0; i < n; i++)
        if (tag != 0 && objects[i].tag == tag)
            return &objects[i];
    return nullptr;
}

enum CtlsSection { SECTION_TERMINAL, SECTION_COMB, SECTION_APP, SECTION_DRL };

// The state carried from line to line while a contactless file is read. The indexes start at -1
// and name the current record of each kind; the ids are those of the latest APP and DRL lines.
struct CtlsReading {
    CTLS_COMBINATION *combinations = nullptr;
    CTLS_PROPERTY *property = nullptr;
    CtlsSection section = SECTION_TERMINAL;
    int comb = -1, app = -1, drl = -1;
    std::vector<uint8_t> app_id, drl_id;
    ConfigFault *fault = nullptr;
};

std::vector<uint8_t> hex_bytes_of(const std::string &hex)
{
    std::vector<uint8_t> b(hex.size() / 2 + 1);
    // FromHEX reports a fault as a negative count, which becomes an empty result here.
    b.resize((size_t)std::max(0, FromHEX(b.data(), hex.c_str())));
    return b;
}

/* A section line (COMB, APP, DRL): 0, or the reading's result. */
int open_section(CtlsReading *r, const std::string &key, const std::string &value)
{
    bool hex = all_hex(value) && value.size() % 2 == 0;
    // Only the start of the key counts, so numbered keys such as COMB01 work. The number is not
    // used: records are filled in the order of the file.
    if (key.rfind("COMB", 0) == 0) {
        if (!hex) {
            log_printf("Invalid Combination with COMB: %s\n", value.c_str());
            r->fault->reason = "invalid COMB value";
            return 1;
        }
        // Tested before the index moves, so a surplus section never leaves it pointing past the
        // array.
        if (r->comb + 1 >= CTLS_COMBINATIONS) {
            r->fault->reason = "more than 32 COMB sections";
            return 1;
        }
        r->section = SECTION_COMB;
        r->comb++;
        configctlsOBJECT(&r->combinations[r->comb].object[1], value.c_str());
        return 0;
    }
    bool app = key.rfind("APP", 0) == 0;
    if (!hex) {
        log_printf(app ? "Invalid APP: %s\n" : "Invalid DRL: %s\n", value.c_str());
        r->fault->reason = app ? "invalid APP value" : "invalid DRL value";
        return 1;
    }
    if (app) {
        if (r->app + 1 >= CTLS_APPLICATIONS) {
            r->fault->reason = "more than 17 APP sections";
            return 1;
        }
        r->section = SECTION_APP;
        r->app++;
        r->property->appl_count++;
        // The id is only remembered here; update_ctls_object writes it to the record together with
        // each tag of the section.
        r->app_id = hex_bytes_of(value);
    } else {
        if (r->drl + 1 >= CTLS_DRLS) {
            r->fault->reason = "more than 5 DRL sections";
            return 1;
        }
        r->section = SECTION_DRL;
        r->drl++;
        r->property->drl_count++;
        r->drl_id = hex_bytes_of(value);
    }
    return 0;
}

/* A tag line: 0, or the reading's result. */
int ctls_tag_line(CtlsReading *r, const std::string &key, const std::string &value,
                  const std::string &raw)
{
    if (key.size() % 2 != 0 || key.size() > 8 || !all_hex(key)) {
        log_printf("Invalid TAG: %s\n", key.c_str());
        r->fault->reason = "invalid tag " + key;
        return 2;
    }
    uint32_t tag = (uint32_t)strtoul(key.c_str(), nullptr, 16);
    std::vector<uint8_t> bytes;
    // This tag takes its value as text: "DFDF14=AB" stores the two characters 41 42, where another
    // tag would store the single byte AB.
    if (tag == 0xDFDF14) {
        bytes.assign(value.begin(), value.end());
    } else {
        if (!all_hex(value) || value.size() % 2 != 0) {
            log_printf("Invalid VALUE: %s original %d %d converted\n", value.c_str(),
                       (int)value.size(), (int)value.size() / 2);
            r->fault->reason = "invalid value of " + key;
            return 3;
        }
        bytes = hex_bytes_of(value);
    }
    if (r->section == SECTION_COMB) {
        // Combinations are written directly, without the journal. A tag that is not in the table
        // is ignored here, whereas in the other sections it ends the reading with 4.
        for (const auto &c : kCombinationSlots)
            if (c.tag == tag)
                configctlsOBJECT(&r->combinations[r->comb].object[c.slot], value.c_str());
        return 0;
    }
    bool in_app = r->section == SECTION_APP, in_drl = r->section == SECTION_DRL;
    // The id of a section goes along only while that section is open; with neither id the value
    // goes to the terminal's objects.
    int rc = update_ctls_object(r->property, in_app ? r->app_id.data() : nullptr,
                                in_app ? (int)r->app_id.size() : 0, r->app,
                                in_drl ? r->drl_id.data() : nullptr,
                                in_drl ? (int)r->drl_id.size() : 0, r->drl, tag, bytes.data(),
                                (int)bytes.size());
    if (rc != 0) {
        log_printf("Failed to store object\n");
        size_t eq = raw.find('=');
        log_printf("LINE ITEM: %s=%s\n", raw.substr(0, eq).c_str(),
                   cut_line_end(raw.substr(eq + 1)).c_str());
        r->fault->reason = "tag " + key + " not stored";
        return 4;
    }
    return 0;
}

} // namespace

void configctlsOBJECT(CTLS_OBJECT *object, const char *hex)
{
    size_t n = strlen(hex);
    // With the test for even length below, the longest value taken is 64 digits, or 32 bytes. A
    // refused value is only logged and the object keeps the old one.
    if (n > 65) {
        log_printf("Configuration ERROR buffer overflow prevented for data %s...\n", hex);
        return;
    }
    if (n == 0 || n % 2 != 0 || !all_hex(hex)) {
        log_printf("Configuration error for data %s...\n", hex);
        return;
    }
    unsigned char *value = (unsigned char *)malloc(n / 2);
    if (value == nullptr)
        return;
    FromHEX(value, hex);
    // The old value is freed only once the new one is ready. It is not journaled, so this must not
    // be used on an object whose old value is still needed.
    free(object->value);
    object->value = value;
    object->length = (uint32_t)(n / 2);
    log_printf("Configured value %s\n", hex);
}

int update_ctls_object(CTLS_PROPERTY *property, const unsigned char *aid, int aid_length,
                       int application, const unsigned char *drl, int drl_length, int drl_index,
                       uint32_t tag, const unsigned char *value, int length)
{
    bool with_aid = aid && aid_length > 0, with_drl = drl && drl_length > 0;
    /* A full journal refuses; the count stays as it is. */
    int needed = with_aid || with_drl ? 2 : 1;
    // Room for both entries, the id and the value, is checked ahead of the first. An APP section
    // with five tags takes ten entries, because the id is journaled again with each tag.
    if (new_elements < 0 || new_elements + needed > CONFIG_UPDATES) {
        log_printf("Elements: array index ERROR %d\n", new_elements);
        return 1;
    }
    if (property == nullptr || length < 0)
        return 1;
    CTLS_OBJECT *objects = property->object;
    int count = CTLS_TERMINAL_OBJECTS;
    const unsigned char *id = nullptr;
    int id_length = 0;
    if (with_aid) {
        if (application < 0 || application >= CTLS_APPLICATIONS)
            return 1;
        objects = property->appl[application].object;
        count = CTLS_APPLICATION_OBJECTS;
        id = aid;
        id_length = aid_length;
    } else if (with_drl) {
        if (drl_index < 0 || drl_index >= CTLS_DRLS)
            return 1;
        objects = property->drl[drl_index].object;
        count = CTLS_DRL_OBJECTS;
        id = drl;
        id_length = drl_length;
    }
    if (id && !journal_ctls(&objects[0], id, id_length, 0x84)) {
        log_printf("update_object malloc failed for tag 84 length %d\n", id_length);
        return 1;
    }
    // An unknown tag fails after the id has been journaled; processContactlessConfig resets the
    // journal on any such failure.
    CTLS_OBJECT *target = find_ctls(objects, count, tag);
    if (target == nullptr)
        return 1;
    if (!journal_ctls(target, value, length, tag))
        return 1;
    std::string line = "New object       ";
    // A tag of four bytes gives eight digits, a blank and the NUL, which fit.
    char hex[12];
    snprintf(hex, sizeof hex, "%02X ", (unsigned)tag);
    line += hex;
    for (int i = 0; i < length && i < 256; i++) {
        snprintf(hex, sizeof hex, "%02X", value[i]);
        line += hex;
    }
    log_printf("%s\n", line.c_str());
    return 0;
}

// Frees the values but not the array, which belongs to the caller. Afterwards the records are
// blank and can be loaded again.
void releaseContactlessConfig(CTLS_COMBINATION *combinations)
{
    for (int c = 0; combinations && c < CTLS_COMBINATIONS; c++)
        free_ctls_objects(combinations[c].object, CTLS_COMBINATION_OBJECTS);
}

// Takes null and half-built properties. Journal entries point into these records, so the journal
// must be reset before the property is freed.
void freeContactlessProperty(CTLS_PROPERTY *property)
{
    if (property == nullptr)
        return;
    free_ctls_objects(property->object, CTLS_TERMINAL_OBJECTS);
    for (int a = 0; property->appl && a < CTLS_APPLICATIONS; a++)
        free_ctls_objects(property->appl[a].object, CTLS_APPLICATION_OBJECTS);
    for (int d = 0; property->drl && d < CTLS_DRLS; d++)
        free_ctls_objects(property->drl[d].object, CTLS_DRL_OBJECTS);
    free(property->appl);
    free(property->drl);
    free(property);
}

// Returns 0 when done, 1 for a bad or surplus section line, 2 for a bad tag, 3 for an overlong
// line or a bad value, 4 for a tag not stored and 5 without memory. Except for 5, the caller
// receives a property and has to free it, also after a refusal.
int processContactlessConfig(const char *path, CTLS_COMBINATION *combinations,
                             CTLS_PROPERTY **property, ConfigFault *fault)
{
    log_printf("Initialize EntryPoint Reader Combinations\n");
    // The records are blanked without freeing their values, so those of an earlier load must have
    // been released before.
    for (int c = 0; c < CTLS_COMBINATIONS; c++)
        combinations[c] = CTLS_COMBINATION{};
    CTLS_PROPERTY *p = new_ctls_property();
    if (p == nullptr)
        return 5;
    *property = p;
    log_printf("Looking for file: %s\n", path);
    LineReader in(path, kCtlsLineMax);
    // A missing file is no fault: the property is handed out with its defaults and no sections.
    if (!in.open())
        return 0;
    CtlsReading r;
    r.combinations = combinations;
    r.property = p;
    r.fault = fault;
    std::string line;
    int got, rc = 0;
    while (rc == 0 && (got = in.next(&line)) != 0) {
        fault->line = in.number();
        if (got < 0) {
            fault->reason = "line longer than 1279 characters";
            rc = 3;
            break;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = cut_line_end(line.substr(0, eq));
        std::string value = trimmed(cut_line_end(line.substr(eq + 1)));
        if (key.empty() || value.empty())
            continue;
        if (is_comment(key)) {
            log_printf("ignoring comment:: %s\n", key.c_str());
            continue;
        }
        // Each of these words has a letter that is no hex digit, so no tag can be mistaken for a
        // section line.
        if (key.rfind("COMB", 0) == 0 || key.rfind("APP", 0) == 0 || key.rfind("DRL", 0) == 0)
            rc = open_section(&r, key, value);
        else if (key.rfind("TERM", 0) == 0)
            r.section = SECTION_TERMINAL;
        else
            rc = ctls_tag_line(&r, key, value, line);
    }
    if (rc != 0) {
        /* Nothing of a refused file stays: the records hold their defaults. */
        VQX_LOG("%s%s refused at line %d: %s\n", path, fault->line, fault->reason.c_str());
        resetContactlessConfigUpdate();
        releaseContactlessConfig(combinations);
        // Section lines raise the counts without the journal, so the reset above does not bring
        // them back.
        p->appl_count = 0;
        p->drl_count = 0;
        return rc;
    }
    fault->line = 0;
    return 0;
}

int processContactlessConfigInit(const char *path, CTLS_COMBINATION *combinations,
                                 CTLS_PROPERTY **property)
{
    ConfigFault fault;
    // Gives the result code alone; the line and reason of a refused file have already been logged.
    return processContactlessConfig(path, combinations, property, &fault);
}

int ctls_config_check(const char *path, ConfigFault *fault)
{
    std::vector<CTLS_COMBINATION> combinations(CTLS_COMBINATIONS);
    CTLS_PROPERTY *property = nullptr;
    int rc = processContactlessConfig(path, combinations.data(), &property, fault);
    // The order matters: the journal entries refer to objects inside the property, so they are
    // undone while it still exists. The check uses the same global journal as a real load and
    // leaves it reset.
    resetContactlessConfigUpdate();
    releaseContactlessConfig(combinations.data());
    freeContactlessProperty(property);
    return rc;
}
