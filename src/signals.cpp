// Ending signals: noted by the handler, acted on by the loop, where the terminal and the session may be touched.
#include "signals.h"

#include "vornik.h"

#include <cerrno>
#include <csignal>

#include <curses.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kEnding[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
volatile sig_atomic_t ending;
int wake[2] = {-1, -1};

extern "C" void note_ending(int sig)
{
	int saved = errno;
	ending = sig;
	// Non-blocking: a full pipe already holds the wake-up.
	if (write(wake[1], "", 1) < 0) {
	}
	errno = saved;
}

} // namespace

void catch_ending_signals()
{
	if (wake[0] < 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
		return; // without the pipe the default actions stay
	struct sigaction sa{};
	sa.sa_handler = note_ending;
	sigemptyset(&sa.sa_mask);
	for (int sig : kEnding)
		sigaddset(&sa.sa_mask, sig);
	for (int sig : kEnding)
		sigaction(sig, &sa, nullptr);
}

int ending_signal_fd() { return wake[0]; }

void end_if_signalled()
{
	int sig = ending;
	if (sig == 0)
		return;
	if (sig == SIGQUIT) {
		if (!isendwin())
			endwin();
	} else {
		// Logs off, gives the terminal back and says so; a session already over leaves nothing to do.
		yahoo_logout();
		if (!isendwin())
			endwin();
	}
	std::fflush(stdout);
	signal(sig, SIG_DFL);
	raise(sig);
}
