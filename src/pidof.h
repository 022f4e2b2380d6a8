/*
 * Process lookup: the process id of a running program, found by its command
 * name in /proc (the parenthesised name of /proc/<pid>/stat).
 *
 * Any thread.
 */
#pragma once

/* The id of the first process (by /proc entry name, sorted) whose command
 * name is name; -1 when none is. */
int get_pidof(const char *name);
