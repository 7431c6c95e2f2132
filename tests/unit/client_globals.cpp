// The client's program-wide records, for the test binaries built from some of its sources.
#include "util.h"
#include "vkcontext.h"
#include "vornik.h"

#include <cstdlib>

// vornik.cpp's, which no test binary compiles.
vornik_vals cfg;
yahoo_local_account *ylad;
char to_id[kShortText];
char st[kShortText];

// Weak: a binary that compiles the module owning one of these gets that module's instead.
__attribute__((weak)) shortcuts sc;
__attribute__((weak)) char mbuf[kLineSize];
__attribute__((weak)) int ix;
namespace {
char *send_list[num_context];
char *recv_list[num_context];
} // namespace
// Two lists apart, so that what the editor cycles through can be told.
__attribute__((weak)) char **send_cl = send_list;
__attribute__((weak)) char **recv_cl = recv_list;
__attribute__((weak)) char **context;

// A test that ran out of memory could go on no more than the program.
void out_of_memory() { std::abort(); }
