/*
 * Variable expansion of the texts people write into configuration files (the
 * idle-screen texts, display texts of the application configuration), which
 * cannot hold the raw control characters of the display markup.
 *
 * Syntax, read byte by byte from the start:
 *   {BT_NAME}                  the device's Bluetooth name
 *   {other}                    left as written, braces included
 *   <left> <right> <centre> <full>
 *                              the justification block STX word ETX
 *   <\n>                       a line break
 *   <other>                    left as written, brackets included
 *   \x                         the byte x taken literally
 * A group runs from its opening character to the first closing character of
 * its kind and nothing inside it is special; an empty group, and an opening
 * character without its closing one (with the rest of the text), stay as
 * written. Names and words are case-sensitive.
 *
 * Any thread; no state (the Bluetooth name is read from the transport side).
 */
#pragma once

#include "core/mstr.h"

#include <string>
#include <vector>

/* The kinds of the pieces a text is cut into. */
enum ExpansionTokenKind : int {
    TOKEN_LITERAL = 0,
    TOKEN_VARIABLE = 1, /* the inside of a brace group */
    TOKEN_MARKUP = 2,   /* the inside of an angle group */
};

struct ExpansionToken {
    std::string text;
    int kind;
};
typedef std::vector<ExpansionToken> ExpansionTokenList;

/* Appends a copy of text[start, end) with its kind, unless the range is
 * empty. */
void tokenList_add(ExpansionTokenList *list, const char *text, size_t start, size_t end,
                   int kind);

/* Replaces the variables and markup words of text in place: 0; -1 when text
 * is empty or not a valid string, or when its expansion does not fit its
 * capacity (text unchanged in every failure). */
int expand_variables(mstr *text);
