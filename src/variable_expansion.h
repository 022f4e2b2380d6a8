/*
 * Variable expansion of the texts people write into configuration files.
 *
 * First version of the module: texts are checked and kept as written; the
 * variables and markup words are not replaced yet.
 *
 * Main thread.
 */
#pragma once

#include "core/mstr.h"

/* Replaces the variables of text in place: 0; -1 when text is empty or not a
 * valid string (it stays unchanged). */
int expand_variables(mstr *text);
