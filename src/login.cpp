// Credentials, the login and its result, library errors, logout and the post-login set-up.
#include "vornik.h"

void init_yahoo_connection(yahoo_local_account *) {}
void ext_yahoo_login(yahoo_local_account *) {}
void yahoo_logout() {}
void init_rest() {}
void init_others() {}
void ext_yahoo_login_response(int, int, const char *) {}
void ext_yahoo_error(int, const char *, int, int) {}
