/*
 * iAP service discovery (see iap-discovery.h).
 */
#include "examples/made-for-apple/iap-discovery.h"

#include "core/mcmd.h"
#include "core/tavix-system.h"
#include "core/timestamp.h"
#include "src/pidof.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <bluetooth/bluetooth.h>
#include <glib.h>
#include <mutex>
#include <string>

namespace {

// Finds the RFCOMM channel of a device's accessory service in two independent ways.
// iap_get_channel_dbus answers from the_channel_data while that is fresh, and otherwise queues
// get_channel_dbus_task on the worker and returns 1, so a caller has to ask again later. The job
// filters the reply's record lines, runs them through start_element and stores a channel under
// result_mutex. get_iap_channel instead blocks while it collects the tool's whole answer, builds a
// tree of records with sdp_start and sdp_end, and walks that tree for the first record with a
// usable channel.
struct ChannelData {
    timestamp found;
    int channel;
    std::string address; /* "" until a result is stored */
};

// Made by the first iap_get_channel_dbus call that needs it and kept for later ones.
mcmd *worker = nullptr;
// Guards the_channel_data, which the job writes on the worker's thread and iap_get_channel_dbus
// reads on the caller's.
std::mutex result_mutex;
ChannelData the_channel_data;

/* The parser's state, used by one job at a time. */
int channel_no = -1;
char current_attribute_id[128];
char current_uuid[128];

// Both targets hold 128 bytes, so a value of up to 127 characters fits with its terminator. A
// longer one leaves the target empty, which then matches none of the prefixes start_element looks
// for.
void copy_short(char *to, const char *value)
{
    to[0] = '\0';
    if (strlen(value) < 128)
        strcpy(to, value);
}

/* A channel as the record writes it (hexadecimal), -1 when it is none. */
int channel_of(const char *value)
{
    char *end = nullptr;
    errno = 0;
    long channel = strtol(value, &end, 16);
    // The whole text must be a number: "0x0d" gives 13 and "0x1e" gives 30, while "0x1f" (31), "0"
    // and "12x" give -1.
    if (end == value || *end != '\0' || errno != 0 || channel < 1 || channel > 30)
        return -1;
    return (int)channel;
}

// Works as a chain of gates over state that outlives one call: the last attribute ID seen, then
// the last UUID seen inside attribute 0x0004. With uuid 0x0100, uint 0x0003, uuid 0x0003, uint
// 0x0d, the first uint stops at the UUID gate and the second sets channel_no to 13.
void start_element(GMarkupParseContext *, const gchar *element, const gchar **names,
                   const gchar **values, gpointer, GError **)
{
    if (strcmp(element, "attribute") == 0)
        for (int i = 0; names[i]; i++)
            if (strncmp(names[i], "id", 2) == 0)
                copy_short(current_attribute_id, values[i]);
    if (strncmp(current_attribute_id, "0x0004", 6) != 0)
        return;
    if (strncmp(element, "uuid", 4) == 0)
        for (int i = 0; names[i]; i++)
            if (strncmp(names[i], "value", 5) == 0)
                copy_short(current_uuid, values[i]);
    if (strncmp(current_uuid, "0x0003", 6) != 0)
        return;
    if (strncmp(element, "uint", 4) == 0)
        for (int i = 0; names[i]; i++)
            if (strncmp(names[i], "value", 5) == 0) {
                int channel = channel_of(values[i]);
                // A value that is no channel leaves an earlier find in place.
                if (channel == -1)
                    continue;
                channel_no = channel;
                printf("RFCOMM Channel is %i\n", channel_no);
                fflush(stdout);
            }
}

const GMarkupParser parser = {start_element, nullptr, nullptr, nullptr, nullptr};

/* The record lines of the reply, at most IAP_RECORDS_MAX characters; a record
 * that does not fit is cut, and the parse refuses it. */
std::string read_records(FILE *reply)
{
    std::string text;
    char *line = nullptr;
    size_t size = 0;
    bool in_record = false;
    while (getline(&line, &size, reply) != -1) {
        if (strncmp(line, "<record>", 8) == 0)
            in_record = true;
        if (!in_record)
            continue;
        // The limit shrinks as text grows and reaches 0 at IAP_RECORDS_MAX, so the subtraction
        // cannot wrap. Later lines are still read, which drains the pipe until dbus-send ends.
        text.append(line, strnlen(line, IAP_RECORDS_MAX - text.size()));
        if (strncmp(line, "</record>", 9) == 0)
            in_record = false;
    }
    free(line);
    return text;
}

/* The channel of the records, -1 when none; -2 when they do not parse. */
int parse_records(const std::string &text)
{
    // The parser state is global, so a previous job's attribute, UUID or channel would leak into
    // this result without the reset.
    channel_no = -1;
    current_attribute_id[0] = '\0';
    current_uuid[0] = '\0';
    GMarkupParseContext *context =
        g_markup_parse_context_new(&parser, (GMarkupParseFlags)0, nullptr, nullptr);
    // The second call matters as much as the first: it is what reports elements still open at the
    // end of the text, as in a record that was cut.
    bool ok = g_markup_parse_context_parse(context, text.c_str(), (gssize)text.size(), nullptr) &&
              g_markup_parse_context_end_parse(context, nullptr);
    g_markup_parse_context_free(context);
    return ok ? channel_no : -2;
}

} // namespace

// Owns its argument and frees it on each path. Failures and replies without a channel leave the
// stored result untouched, so an older one simply ages out.
void get_channel_dbus_task(void *arg)
{
    char *copy = static_cast<char *>(arg);
    int pid = get_pidof("bluetoothd");
    char address[20];
    if (copy == nullptr || strlen(copy) >= sizeof address) {
        free(copy);
        return;
    }
    strcpy(address, copy);
    free(copy);
    std::string device = address;
    // The object path spells the address with underscores: 00:11:22:33:44:55 becomes
    // dev_00_11_22_33_44_55. The original spelling stays in address, because the stored result is
    // compared with the caller's text.
    for (char &c : device)
        if (c == ':')
            c = '_';
    std::string path = "/org/bluez/" + std::to_string(pid) + "/hci0/dev_" + device;
    FILE *reply = tavix_popen("/bin/dbus-send", "dbus-send", "--system", "--dest=org.bluez",
                              path.c_str(), "--print-reply", "org.bluez.Device.DiscoverServices",
                              "string:" IAP_SERVICE_UUID, (char *)nullptr);
    if (reply == nullptr) {
        printf("Error: Failed to send command on dbus. Error %i\n", errno);
        fflush(stdout);
        return;
    }
    std::string text = read_records(reply);
    if (tavix_pclose(reply) == -1) {
        printf("Error: Failed to close dbus-send. Errno %i\n", errno);
        fflush(stdout);
        return;
    }
    if (text.empty())
        return;
    int channel = parse_records(text);
    if (channel == -2) {
        puts("Parse failed");
        fflush(stdout);
        return;
    }
    if (channel == -1)
        return;
    std::lock_guard<std::mutex> lock(result_mutex);
    // Time, channel and address change together under the lock, so a reader cannot pair one
    // device's channel with another's address.
    the_channel_data = {timestamp_get(), channel, address};
}

namespace {

/* The parser's place while it reads an answer. */
struct SdpParse {
    std::vector<SdpRecord> *records;
    bool in_record = false;
    bool in_attribute = false;
    int depth = 0; /* below the attribute element */
};

const gchar *value_of(const gchar **names, const gchar **values, const char *wanted)
{
    for (int i = 0; names[i]; i++)
        if (strcmp(names[i], wanted) == 0)
            return values[i];
    return nullptr;
}

// Builds the tree in document order. An element goes to the last attribute of the last record, so
// both lists must have an entry before the flags are set.
void sdp_start(GMarkupParseContext *, const gchar *element, const gchar **names,
               const gchar **values, gpointer data, GError **)
{
    SdpParse *p = static_cast<SdpParse *>(data);
    if (strcmp(element, "record") == 0 && !p->in_record) {
        p->records->emplace_back();
        p->in_record = true;
        return;
    }
    if (!p->in_record)
        return;
    if (strcmp(element, "attribute") == 0 && !p->in_attribute) {
        const gchar *id = value_of(names, values, "id");
        char *end = nullptr;
        unsigned long n = id ? strtoul(id, &end, 16) : 0;
        // A missing or unreadable ID becomes ~0u, which equals none of the IDs parse_service_desc
        // looks for, yet the attribute's elements still have a place to go.
        p->records->back().attributes.push_back(
            {id && end != id && *end == '\0' ? (unsigned)n : ~0u, {}});
        p->in_attribute = true;
        p->depth = 0;
        return;
    }
    if (!p->in_attribute)
        return;
    const gchar *value = value_of(names, values, "value");
    // Raised before the element is stored, so direct children of the attribute get depth 1.
    p->depth++;
    p->records->back().attributes.back().elements.push_back(
        {element, value ? value : "", p->depth});
}

// Closes the innermost level first. While depth is above 0 the closing tag belongs to a nested
// element, whatever its name, so the attribute ends just when its own children are closed.
void sdp_end(GMarkupParseContext *, const gchar *element, gpointer data, GError **)
{
    SdpParse *p = static_cast<SdpParse *>(data);
    if (p->in_attribute && p->depth > 0)
        p->depth--;
    else if (p->in_attribute && strcmp(element, "attribute") == 0)
        p->in_attribute = false;
    else if (p->in_record && strcmp(element, "record") == 0)
        p->in_record = false;
}

const GMarkupParser sdp_parser = {sdp_start, sdp_end, nullptr, nullptr, nullptr};

/* Whether a UUID value is the 16-bit value given ("0x0003", also as 32 bits). */
bool uuid16_is(const std::string &value, unsigned wanted)
{
    // Ten characters allow "0x" and eight digits, so "0x0003" and "0x00000003" both equal 3, while
    // a full 128-bit UUID is refused by its length.
    if (value.size() < 3 || value.size() > 10 || value.compare(0, 2, "0x") != 0)
        return false;
    char *end = nullptr;
    unsigned long n = strtoul(value.c_str() + 2, &end, 16);
    return *end == '\0' && n == wanted;
}

} // namespace

bool sdp_parse_records(const std::string &text, std::vector<SdpRecord> *records)
{
    records->clear();
    SdpParse state;
    state.records = records;
    GMarkupParseContext *context =
        g_markup_parse_context_new(&sdp_parser, (GMarkupParseFlags)0, &state, nullptr);
    bool ok = g_markup_parse_context_parse(context, text.c_str(), (gssize)text.size(), nullptr) &&
              g_markup_parse_context_end_parse(context, nullptr);
    g_markup_parse_context_free(context);
    // Records gathered before the error are dropped, so false goes with an empty list.
    if (!ok)
        records->clear();
    return ok;
}

int parse_service_class(const SdpAttribute &attribute)
{
    for (const SdpElement &e : attribute.elements)
        if (e.name == "uuid" && strcasecmp(e.value.c_str(), IAP_SERVICE_UUID) == 0)
            return 1;
    return 0;
}

int parse_access_protos(const SdpAttribute &attribute)
{
    const std::vector<SdpElement> &e = attribute.elements;
    for (size_t i = 0; i < e.size(); i++) {
        if (e[i].name != "uuid" || !uuid16_is(e[i].value, 0x0003))
            continue;
        /* The protocol's parameters follow its UUID at the same depth. */
        for (size_t j = i + 1; j < e.size() && e[j].depth >= e[i].depth; j++) {
            if (e[j].depth != e[i].depth || e[j].name.compare(0, 4, "uint") != 0)
                continue;
            // The first unsigned integer decides, even when it is out of range and yields -1.
            return channel_of(e[j].value.c_str());
        }
    }
    return -1;
}

int parse_service_desc(const SdpRecord &record)
{
    bool offered = false;
    int channel = -1;
    // Both attributes are collected before the decision, so their order in the record does not
    // matter.
    for (const SdpAttribute &a : record.attributes) {
        if (a.id == 0x0001)
            offered = offered || parse_service_class(a) == 1;
        else if (a.id == 0x0004 && channel == -1)
            channel = parse_access_protos(a);
    }
    return offered ? channel : -1;
}

int get_iap_channel(const char *address, int *out)
{
    // The text becomes a command argument, so both its length and its address form are checked
    // before the tool starts.
    if (address == nullptr || strlen(address) != 17 || bachk(address) != 0)
        return 1;
    FILE *answer = tavix_popen("/bin/sdptool", "sdptool", "browse", "--xml", address,
                               (char *)nullptr);
    if (answer == nullptr) {
        printf("Error: Failed to run sdptool. Error %i\n", errno);
        fflush(stdout);
        return 1;
    }
    std::string text;
    char chunk[4096];
    size_t n;
    bool too_long = false;
    // Reading goes on past the limit without storing, so the tool can finish writing and
    // tavix_pclose is not left waiting on a full pipe.
    while ((n = fread(chunk, 1, sizeof chunk, answer)) > 0) {
        if (text.size() + n > IAP_SDP_ANSWER_MAX)
            too_long = true;
        else
            text.append(chunk, n);
    }
    int status = tavix_pclose(answer);
    // Output is used just when the tool reports status 0; a partial answer from a failed browse
    // counts as no answer.
    if (status != 0 || text.empty() || too_long)
        return 1;
    std::vector<SdpRecord> records;
    if (!sdp_parse_records(text, &records)) {
        puts("Parse failed");
        fflush(stdout);
        return 1;
    }
    for (const SdpRecord &record : records) {
        int channel = parse_service_desc(record);
        if (channel != -1) {
            printf("RFCOMM Channel is %i\n", channel);
            fflush(stdout);
            if (out)
                *out = channel;
            return 0;
        }
    }
    return 1;
}

int iap_get_channel_dbus(const char *address, int *out)
{
    if (address == nullptr)
        return 1;
    if (worker == nullptr && (worker = mcmd_new(1, 0, 0)) == nullptr)
        return 1;
    // Checked before the stored result, so while a job runs the answer is 1, and at most one
    // discovery is queued at a time.
    if (mcmd_busy(worker) != 0)
        return 1;
    {
        std::lock_guard<std::mutex> lock(result_mutex);
        int64_t age = timestamp_diff_nsec(timestamp_get(), the_channel_data.found);
        // The empty address marks that nothing is stored yet, and a negative age is refused.
        // Nanoseconds are cut to milliseconds: 4,999,999,999 gives 4999 and is reused,
        // 5,000,000,000 gives 5000 and is not.
        if (!the_channel_data.address.empty() && the_channel_data.address == address &&
            age >= 0 && age / 1000000 < IAP_DISCOVERY_REUSE_MS) {
            if (out)
                *out = the_channel_data.channel;
            return 0;
        }
    }
    char *copy = strdup(address);
    // An accepted job owns the copy. If the worker refuses it, or strdup failed, it is released
    // here; free accepts null.
    if (copy == nullptr || mcmd_execute(worker, get_channel_dbus_task, copy) != 0)
        free(copy);
    return 1;
}
