// The query language: "SELECT FROM $array/# WHERE condition" picks the elements
// of an array whose subtrees satisfy the condition. A condition compares path
// operands ("$name/", read relative to the element) with literals or other
// paths ("=", "!=", and "<", ">" on the leading integers), combines them with
// "and", "or", "not" and parentheses, and asks "EXISTS $array/# WHERE ..." of
// nested arrays. "and", "or", "not" and EXISTS take the whole rest of the
// condition, so they group to the right.
//
// Callers that get the array and the filter from elsewhere (a peer, a command
// node) use VmdbQuery_ParseSearch, which checks the array path on its own and
// parses the filter as a condition by itself, never splicing the two into one
// query text.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct VmdbQuery;

// Kinds of error. Parse errors give the byte offset of the offending token;
// evaluation errors give the path concerned.
enum {
  VMDB_QUERY_ERR_NONE = -1,
  VMDB_QUERY_ERR_QUOTE = 0,    // parse: a quoted string without its closing quote
  VMDB_QUERY_ERR_FROM = 0,     // evaluation: the FROM path's parent cannot be made current
  VMDB_QUERY_ERR_READ = 1,     // evaluation: a path operand cannot be read
  VMDB_QUERY_ERR_PAREN = 2,    // parse: "(" without ")", or a stray ")" in a filter
  VMDB_QUERY_ERR_CURRENT = 2,  // evaluation: the current path cannot be read or restored
  VMDB_QUERY_ERR_EXPECTED = 4, // parse: a keyword or comparison operator is missing
  VMDB_QUERY_ERR_DOLLAR = 6,   // parse: a FROM or EXISTS path without "$"
  VMDB_QUERY_ERR_KEYWORD = 8,  // parse: a keyword where another one or an operand belongs
  VMDB_QUERY_ERR_OPERAND = 9,  // parse: an operand that is not a path, or no condition
  VMDB_QUERY_ERR_LOGIC = 11,   // parse: "and"/"or" with nothing before, "not" after an operand
  VMDB_QUERY_ERR_DEPTH = 12,   // parse: more than VMDB_QUERY_MAX_DEPTH nested conditions
  VMDB_QUERY_ERR_LIMIT = 13,   // evaluation: more than the step limit (the path reached)
};

// "(", "and", "or", "not" and EXISTS each open one level of nesting; a filter
// comes from outside, so the parser refuses to go deeper than this.
#define VMDB_QUERY_MAX_DEPTH 256

// Nested EXISTS over paths that lead back up ("$../#/") multiply the work with
// every level, so an evaluation takes at most this many steps (elements
// visited and comparisons made) before it gives up with VMDB_E_TIMEOUT and
// kind VMDB_QUERY_ERR_LIMIT.
#define VMDB_QUERY_MAX_STEPS (1u << 16)

struct VmdbQueryError {
  int32 kind;
  int32 offset;
  char path[VMDB_MAX_PATH];
};

VmdbQuery *VmdbQuery_Alloc(void);
void VmdbQuery_Free(VmdbQuery *query); // NULL is fine

// 0, or -1 with the error filled; a query that failed to parse cannot run.
VmdbResult VmdbQuery_Parse(VmdbQuery *query, const char *text, VmdbQueryError *error);
// The same query from its parts: searchPath must be one absolute array path
// (its last component "#" or "##", no other template, "." or ".." component;
// kind VMDB_QUERY_ERR_DOLLAR at offset 0 otherwise); filter is a condition on
// its own (NULL or blank: every element), offsets counting in the filter.
VmdbResult VmdbQuery_ParseSearch(VmdbQuery *query, const char *searchPath, const char *filter,
                                 VmdbQueryError *error);
// Drops the earlier matches and evaluates on the context: 0, or a negative VMDB
// code with the error filled (the matches found so far stay).
VmdbResult VmdbQuery_Execute(VmdbQuery *query, VmdbCtx *ctx, VmdbQueryError *error);
// Changes the step limit of later evaluations (VMDB_QUERY_MAX_STEPS unless set).
void VmdbQuery_SetStepLimit(VmdbQuery *query, uint32 steps);
// With peerReads, later evaluations read only what a peer of a connection may
// read: an element walked or a path operand whose schema node lacks the read
// bit ends the evaluation with VMDB_E_ACCESS_DENIED (kind VMDB_QUERY_ERR_READ
// and the path). For queries that a peer files; off unless set.
void VmdbQuery_SetPeerReads(VmdbQuery *query, Bool peerReads);
// The next matched absolute path into a 254-byte buffer: 0, or 1 (and an empty
// buffer) when none is left.
VmdbResult VmdbQuery_NextMatch(VmdbQuery *query, char *buf);
