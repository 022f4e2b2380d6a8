/*
 * The simulated contact kernel's application selection (see emvk.h): the
 * candidate list, built from the payment system directory when the card has
 * one that names a supported application, else by selecting every AID of the
 * terminal's list (with partial selection where the configuration allows it).
 * A directory entry naming a further directory (61 { 9D DDF name }) is
 * followed at once, depth first: the DDF is selected, its records read, and
 * the reading of the directory that named it goes on after it. Each DDF is
 * read once, and nesting stops at kMaxDirectoryDepth, so a card whose
 * directories name each other still ends.
 * A blocked application (SELECT answered 62 83) is never a candidate.
 */
#include "sim/emvk.h"

#include <algorithm>

namespace {

const char kPse[] = "1PAY.SYS.DDF01";
constexpr int kMaxDirectoryDepth = 8; /* the PSE's directory is depth 1 */

/* How a card's AID meets the terminal's list: not at all, as one of its AIDs,
 * or as a longer AID of one that allows partial selection. */
enum Match { NoMatch, Exact, Partial };

Match match(const std::pair<bytes, bool> &terminal, const bytes &aid)
{
    if (aid == terminal.first)
        return Exact;
    if (terminal.second && aid.size() > terminal.first.size() &&
        std::equal(terminal.first.begin(), terminal.first.end(), aid.begin()))
        return Partial;
    return NoMatch;
}

bool supported(const emv_context *ctx, const bytes &aid)
{
    for (const auto &t : ctx->terminal_aids)
        if (match(t, aid) != NoMatch)
            return true;
    return false;
}

void add_candidate(emv_context *ctx, uint32_t template_tag, const bytes &template_data,
                   const bytes &aid)
{
    for (const auto &c : ctx->candidate_store)
        if (c->aid == aid)
            return;
    auto c = std::make_unique<EmvkCandidate>();
    c->template_data = template_data;
    c->aid = aid;
    bytes priority;
    emvk_find(template_data, 0x87, &priority);
    c->record.template_tag = template_tag;
    c->record.template_data = c->template_data.data();
    c->record.template_length = (uint32_t)c->template_data.size();
    if (template_tag == 0x61) {
        c->record.entry = c->template_data.data();
        c->record.entry_length = (uint32_t)c->template_data.size();
    }
    c->record.priority = priority.size() == 1 ? priority[0] : 0;
    ctx->candidate_store.push_back(std::move(c));
}

/* The SFI of a directory's records from its FCI (88), or 0. */
uint8_t directory_sfi(const bytes &fci)
{
    bytes sfi;
    if (!emvk_find(fci, 0x88, &sfi) || sfi.size() != 1 || sfi[0] == 0 || sfi[0] > 30)
        return 0;
    return sfi[0];
}

int read_directory(emv_context *ctx, uint8_t sfi, int depth, std::vector<bytes> *visited);

/* Selects the DDF named by a directory entry and reads its directory. */
int nested_directory(emv_context *ctx, const bytes &name, int depth, std::vector<bytes> *visited)
{
    if (depth > kMaxDirectoryDepth ||
        std::find(visited->begin(), visited->end(), name) != visited->end())
        return EMV_OK;
    visited->push_back(name);
    unsigned sw = 0;
    bytes fci = emvk_select(ctx, name, false, &sw);
    if (sw == 0)
        return EMV_RESULT_NO_CARD;
    uint8_t sfi = directory_sfi(fci);
    if (sw != 0x9000 || sfi == 0)
        return EMV_OK; /* the entry is skipped */
    return read_directory(ctx, sfi, depth, visited);
}

/* The records of one directory: applications the terminal supports become
 * candidates, further directories are read where they are named. EMV_OK or
 * EMV_RESULT_NO_CARD. */
int read_directory(emv_context *ctx, uint8_t sfi, int depth, std::vector<bytes> *visited)
{
    for (unsigned record = 1; record <= 255; record++) {
        unsigned sw = 0;
        bytes data = emvk_read_record(ctx, sfi, (uint8_t)record, &sw);
        if (sw == 0)
            return EMV_RESULT_NO_CARD;
        if (sw != 0x9000)
            break; /* 6A 83: past the last record */
        const unsigned char *p = data.data(), *end = p + data.size();
        uint32_t tag = 0, length = 0;
        const unsigned char *value = nullptr;
        if (TLV_decode_tlv(&p, end, &tag, &length, &value) != 0 || tag != 0x70)
            break;
        const unsigned char *q = value, *qend = value + length;
        while (TLV_decode_tlv(&q, qend, &tag, &length, &value) == 0) {
            if (tag != 0x61)
                continue;
            bytes entry(value, value + length), aid, ddf;
            if (emvk_find(entry, 0x4F, &aid) && supported(ctx, aid)) {
                add_candidate(ctx, 0x61, entry, aid);
            } else if (emvk_find(entry, 0x9D, &ddf)) {
                int rc = nested_directory(ctx, ddf, depth + 1, visited);
                if (rc != EMV_OK)
                    return rc;
            }
        }
    }
    return EMV_OK;
}

/* The directory's entries. EMV_OK also when the card has no directory;
 * EMV_RESULT_CARD_BLOCKED; EMV_RESULT_NO_CARD. */
int pse_candidates(emv_context *ctx)
{
    bytes name = emvk_property(ctx, 0);
    if (name.empty())
        name.assign(kPse, kPse + sizeof kPse - 1);
    unsigned sw = 0;
    bytes fci = emvk_select(ctx, name, false, &sw);
    if (sw == 0)
        return EMV_RESULT_NO_CARD;
    if (sw == 0x6A81)
        return (int)EMV_RESULT_CARD_BLOCKED;
    uint8_t sfi = directory_sfi(fci);
    if (sw != 0x9000 || sfi == 0)
        return EMV_OK;
    std::vector<bytes> visited = {name};
    return read_directory(ctx, sfi, 1, &visited);
}

/* Candidates by selecting each terminal AID; *blocked counts the blocked
 * applications met. */
int aid_list_candidates(emv_context *ctx, int *blocked)
{
    for (const auto &t : ctx->terminal_aids) {
        bool next = false;
        for (int occurrence = 0; occurrence < 32; occurrence++) {
            unsigned sw = 0;
            bytes fci = emvk_select(ctx, t.first, next, &sw);
            if (sw == 0)
                return EMV_RESULT_NO_CARD;
            if (sw == 0x6A81 && !next)
                return (int)EMV_RESULT_CARD_BLOCKED;
            bytes df;
            if ((sw != 0x9000 && sw != 0x6283) || !emvk_find(fci, 0x84, &df))
                break;
            Match m = match(t, df);
            if (m != NoMatch && sw == 0x6283)
                ++*blocked;
            else if (m != NoMatch) {
                bytes inner;
                emvk_find(fci, 0x6F, &inner);
                add_candidate(ctx, 0x6F, inner, df);
            }
            if (m == Exact || !t.second)
                break;
            next = true;
        }
    }
    return EMV_OK;
}

} // namespace

int emvk_build_candidates(emv_context *ctx)
{
    list_init(&ctx->candidates);
    ctx->candidate_store.clear();
    int rc = pse_candidates(ctx);
    int blocked = 0;
    if (rc == EMV_OK && ctx->candidate_store.empty())
        rc = aid_list_candidates(ctx, &blocked);
    if (rc != EMV_OK)
        return rc;
    /* By priority (1 highest); applications without one come last. */
    std::stable_sort(ctx->candidate_store.begin(), ctx->candidate_store.end(),
                     [](const auto &a, const auto &b) {
                         int pa = a->record.priority & 0x0F, pb = b->record.priority & 0x0F;
                         return (pa ? pa : 16) < (pb ? pb : 16);
                     });
    for (auto &c : ctx->candidate_store)
        if (list_push_back(&ctx->candidates, &c->record) != 0)
            return EMV_RESULT_ABORTED;
    return ctx->candidate_store.empty() && blocked ? EMV_RESULT_NO_CANDIDATES : EMV_OK;
}

bytes emvk_candidate_aid(const EMV_CANDIDATE *c)
{
    bytes t(c->template_data, c->template_data + c->template_length), aid;
    if (c->template_tag == 0x61)
        emvk_find(t, 0x4F, &aid);
    else
        emvk_find(t, 0x84, &aid);
    return aid;
}
