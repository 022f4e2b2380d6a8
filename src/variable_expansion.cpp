/*
 * Variable expansion (see variable_expansion.h).
 *
 * The text is cut into tokens in one pass, then the result is built from the
 * tokens and put in place of the text only when it fits, so a failure never
 * leaves half a text.
 */
#include "src/variable_expansion.h"

#include "src/comms_bluetooth.h"
#include "src/logging.h"

#include <cstring>

namespace {

/* The justification words and the block each becomes. */
const char *const kJustifications[] = {"left", "right", "centre", "full"};

/* Cuts text into literal, variable and markup tokens. */
void tokenise(const char *text, size_t length, ExpansionTokenList *tokens)
{
    size_t literal = 0; /* where the current literal token begins */
    size_t i = 0;
    while (i < length) {
        const char c = text[i];
        if (c == '\\') {
            /* The escaped byte starts the next literal and is never looked
             * at again here. */
            tokenList_add(tokens, text, literal, i, TOKEN_LITERAL);
            literal = i + 1;
            i += 2;
            continue;
        }
        if (c != '{' && c != '<') {
            i++;
            continue;
        }
        const char close = c == '{' ? '}' : '>';
        const char *end = (const char *)memchr(text + i + 1, close, length - i - 1);
        if (end == nullptr)
            break; /* the rest of the text stays as written */
        const size_t stop = (size_t)(end - text);
        if (stop == i + 1) { /* an empty group stays as written */
            i = stop + 1;
            continue;
        }
        tokenList_add(tokens, text, literal, i, TOKEN_LITERAL);
        tokenList_add(tokens, text, i + 1, stop, c == '{' ? TOKEN_VARIABLE : TOKEN_MARKUP);
        i = stop + 1;
        literal = i;
    }
    tokenList_add(tokens, text, literal, length, TOKEN_LITERAL);
}

void append_variable(std::string *out, const std::string &name)
{
    if (name == "BT_NAME") {
        mstr bt = {MSTR_HEAP, 0, 0, nullptr};
        if (bluetooth_get_name(&bt) == 0)
            *out += mstr_get(&bt);
        mstr_destroy(&bt);
        return;
    }
    *out += '{' + name + '}';
}

void append_markup(std::string *out, const std::string &word)
{
    for (const char *j : kJustifications)
        if (word == j) {
            *out += '\x02' + word + '\x03';
            return;
        }
    if (word == "\\n")
        *out += '\n';
    else
        *out += '<' + word + '>';
}

} // namespace

void tokenList_add(ExpansionTokenList *list, const char *text, size_t start, size_t end,
                   int kind)
{
    if (list == nullptr || text == nullptr || end <= start)
        return;
    list->push_back({std::string(text + start, end - start), kind});
}

int expand_variables(mstr *text)
{
    const int length = mstr_length(text);
    if (length <= 0) /* empty, or not a valid string */
        return -1;
    ExpansionTokenList tokens;
    tokenise(mstr_get(text), (size_t)length, &tokens);

    std::string out;
    for (const ExpansionToken &t : tokens) {
        switch (t.kind) {
        case TOKEN_LITERAL:
            out += t.text;
            break;
        case TOKEN_VARIABLE:
            append_variable(&out, t.text);
            break;
        case TOKEN_MARKUP:
            append_markup(&out, t.text);
            break;
        default:
            VQX_LOG("%sERROR: Invalid token type\n");
            break;
        }
    }
    return mstr_strcpy(text, out.c_str()) == 0 ? 0 : -1;
}
