/*
 * Stand-in of the EMV kernel libraries' utilities (see platform/emv_util.h):
 * BER-TLV decoding and the list object. The RSA helpers are in emv_crypto.cpp.
 *
 * The decoder never reads past the end it is given, whatever lengths the data
 * declare; the simulated card, the kernel stand-in and the application's trace
 * of card answers all decode through it.
 */
#include "platform/emv_util.h"

#include <cstdlib>
#include <cstring>

namespace {

/* Reads a tag of at most max_bytes bytes. */
int read_tag(const unsigned char *p, const unsigned char *end, int max_bytes, uint32_t *tag,
             const unsigned char **after)
{
    if (p >= end)
        return TLV_EOF;
    uint32_t t = *p++;
    int n = 1;
    // Low five bits all set mean that more tag bytes follow, each with its top bit set except the
    // last. With max_bytes 2, 9F 26 gives 0x9F26, while 9F 81 01 is refused because 81 asks for a
    // third byte.
    if ((t & 0x1F) == 0x1F) {
        do {
            if (p >= end || n == max_bytes)
                return TLV_BAD_TAG;
            t = (t << 8) | *p;
            n++;
        } while (*p++ & 0x80);
    }
    *tag = t;
    *after = p;
    return 0;
}

int read_length(const unsigned char *p, const unsigned char *end, int max_bytes,
                uint32_t *length, const unsigned char **after)
{
    if (p >= end)
        return TLV_BAD_LENGTH;
    uint32_t first = *p++;
    if (first < 0x80) {
        *length = first;
    } else {
        // Long form: the low seven bits count the length bytes that follow, most significant
        // first, so 81 80 is 128 and 82 01 00 is 256. A count of 0 (the indefinite form) is
        // refused.
        int n = (int)(first & 0x7F);
        if (n == 0 || n > max_bytes || end - p < n)
            return TLV_BAD_LENGTH;
        uint32_t l = 0;
        for (int i = 0; i < n; i++)
            l = (l << 8) | *p++;
        *length = l;
    }
    *after = p;
    return 0;
}

/* Skips 00 padding between elements; true when only padding is left. */
bool only_padding(const unsigned char *p, const unsigned char *end)
{
    while (p < end && *p == 0x00)
        p++;
    return p == end;
}

int decode(const unsigned char **pos, const unsigned char *end, int tag_bytes,
           int length_bytes, uint32_t *tag, uint32_t *length, const unsigned char **value)
{
    const unsigned char *p = *pos;
    while (p < end && *p == 0x00) /* padding before an element */
        p++;
    if (p >= end)
        return TLV_EOF;
    uint32_t t = 0, l = 0;
    int rc = read_tag(p, end, tag_bytes, &t, &p);
    if (rc == 0)
        rc = read_length(p, end, length_bytes, &l, &p);
    if (rc != 0)
        return rc == TLV_EOF ? TLV_BAD_TAG : rc;
    // Compared against the bytes left before p + l is formed, so the new position cannot pass end.
    // The outputs and *pos are written only after this last check; a failed decode leaves the
    // caller's position where it was.
    if ((uint64_t)l > (uint64_t)(end - p))
        return TLV_BAD_VALUE;
    *tag = t;
    *length = l;
    *value = p;
    *pos = p + l;
    return 0;
}

/* Decodes [p, end) into a sibling chain (children of constructed elements too). */
int build(const unsigned char *p, const unsigned char *end, int tag_bytes, int length_bytes,
          TLV **out)
{
    *out = nullptr;
    // The slot that receives the next node: first *out, then the next field of the node before.
    // Nodes are linked before their children are decoded, so after an error the caller can free
    // the partial tree through *out.
    TLV **link = out;
    for (;;) {
        // Tested before decoding so that the end of the data is success, not TLV_EOF; an empty
        // constructed element simply gets no child.
        if (only_padding(p, end))
            return 0;
        uint32_t tag = 0, length = 0;
        const unsigned char *value = nullptr;
        int rc = decode(&p, end, tag_bytes, length_bytes, &tag, &length, &value);
        if (rc != 0)
            return rc;
        TLV *node = static_cast<TLV *>(calloc(1, sizeof(TLV)));
        if (node == nullptr)
            return EMV_UTIL_NO_MEMORY;
        node->tag = tag;
        node->length = length;
        // Points into the buffer being decoded, so the node is valid only as long as that buffer.
        node->value = value;
        *link = node;
        link = &node->next;
        if (TLV_is_constructed(tag)) {
            rc = build(value, value + length, tag_bytes, length_bytes, &node->child);
            if (rc != 0)
                return rc;
        }
    }
}

void free_chain(TLV *t)
{
    while (t != nullptr) {
        TLV *next = t->next;
        free_chain(t->child);
        free(t);
        t = next;
    }
}

int create(TLV **out, const unsigned char *data, uint32_t length, int tag_bytes,
           int length_bytes)
{
    if (out == nullptr || (data == nullptr && length != 0))
        return EMV_UTIL_BAD_ARGUMENT;
    *out = nullptr;
    // Asks for at least one byte, so that a null result means only that memory ran out.
    unsigned char *copy = static_cast<unsigned char *>(malloc(length ? length : 1));
    if (copy == nullptr)
        return EMV_UTIL_NO_MEMORY;
    if (length)
        memcpy(copy, data, length);
    TLV *chain = nullptr;
    int rc = build(copy, copy + length, tag_bytes, length_bytes, &chain);
    // Empty input, or nothing but padding, builds no node that could own the copy, and is reported
    // as TLV_EOF.
    if (rc == 0 && chain == nullptr)
        rc = TLV_EOF;
    if (rc != 0) {
        free_chain(chain);
        free(copy);
        return rc;
    }
    // Only the first top-level node owns the copy that all values point into, so the tree must be
    // freed through that node.
    chain->owned = copy;
    *out = chain;
    return 0;
}

} // namespace

int TLV_is_constructed(uint32_t tag)
{
    // Reduces the tag to its first byte, which holds the constructed bit: 0xBF0C gives BF,
    // constructed; 0x9F26 gives 9F, primitive.
    while (tag > 0xFF)
        tag >>= 8;
    return (tag & 0x20) != 0;
}

int TLV_decode_tlv(const unsigned char **pos, const unsigned char *end, uint32_t *tag,
                   uint32_t *length, const unsigned char **value)
{
    if (pos == nullptr || *pos == nullptr || end == nullptr || tag == nullptr ||
        length == nullptr || value == nullptr)
        return EMV_UTIL_BAD_ARGUMENT;
    // Nothing is copied: *value points into the caller's data. Successive calls with the same pos
    // walk sibling elements, without entering constructed ones.
    return decode(pos, end, 4, 4, tag, length, value);
}

int TLV_create(TLV **out, const unsigned char *data, uint32_t length)
{
    // Tags and length fields of at most two bytes: a tag such as DF8101 fails here with
    // TLV_BAD_TAG and needs TLV_long_create.
    return create(out, data, length, 2, 2);
}

int TLV_long_create(TLV **out, const unsigned char *data, uint32_t length)
{
    return create(out, data, length, 4, 4);
}

void TLV_free(TLV *tree)
{
    if (tree == nullptr)
        return;
    // Fetched first, because free_chain frees the node that holds this pointer.
    unsigned char *owned = tree->owned;
    free_chain(tree);
    free(owned);
}

const TLV *TLV_find(const TLV *tree, uint32_t tag)
{
    // An element's children are searched before its next sibling, so of duplicate tags the first
    // in data order is found.
    for (const TLV *t = tree; t != nullptr; t = t->next) {
        if (t->tag == tag)
            return t;
        if (const TLV *inner = TLV_find(t->child, tag))
            return inner;
    }
    return nullptr;
}

/* ---- Lists ---- */

namespace {

/* A zeroed list has a NULL sentinel; it is made circular on first use. */
void ready(list_t *list)
{
    if (list->head.next == nullptr) {
        list->head.next = &list->head;
        list->head.prev = &list->head;
        list->size = 0;
    }
}

} // namespace

// Also empties a list in use. The memory must be zeroed or already hold a list, since a non-null
// head.next is followed. Nodes are freed, but not what their data points to.
void list_init(list_t *list)
{
    if (list == nullptr)
        return;
    ready(list);
    list_node *n = list->head.next;
    while (n != &list->head) {
        list_node *next = n->next;
        free(n);
        n = next;
    }
    list->head.next = list->head.prev = &list->head;
    list->size = 0;
}

list_node *list_begin(list_t *list)
{
    ready(list);
    return list->head.next;
}

list_node *list_next(list_node *node)
{
    return node->next;
}

list_node *list_end(list_t *list)
{
    ready(list);
    return &list->head;
}

size_t list_size(const list_t *list)
{
    // Works on a zeroed list without making it circular, as its size is already 0.
    return list == nullptr ? 0 : list->size;
}

int list_empty(const list_t *list)
{
    return list_size(list) == 0;
}

list_node *list_remove(list_t *list, list_node *node)
{
    ready(list);
    if (node == nullptr || node == &list->head)
        return &list->head;
    list_node *next = node->next;
    node->prev->next = next;
    next->prev = node->prev;
    free(node);
    list->size--;
    // Returning the successor lets a caller remove nodes while walking; node itself is gone. The
    // node must belong to this list, whose size is reduced.
    return next;
}

int list_push_back(list_t *list, void *data)
{
    if (list == nullptr)
        return EMV_UTIL_BAD_ARGUMENT;
    ready(list);
    list_node *n = static_cast<list_node *>(malloc(sizeof(list_node)));
    if (n == nullptr)
        return EMV_UTIL_NO_MEMORY;
    n->data = data;
    // Inserted just before the sentinel. In an empty list head.prev is the sentinel itself, so the
    // same steps also set head.next.
    n->next = &list->head;
    n->prev = list->head.prev;
    list->head.prev->next = n;
    list->head.prev = n;
    list->size++;
    return 0;
}
