// Start-up, the program-wide records, the event loop and the teardown.
#include "vornik.h"

vornik_vals cfg;
yahoo_local_account *ylad;
char to_id[kShortText];
char st[kShortText];

int main() { return 0; }
