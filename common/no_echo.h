// The terminal's echo switched off while a password is typed, for both programs.
#pragma once

#include <termios.h>
#include <unistd.h>

// Echo is off from construction to destruction on standard input, when that is a terminal.
// `when` is how tcsetattr applies each change: TCSAFLUSH also drops what was typed ahead. `off`
// may name more local modes to switch off, such as ICANON for keys one at a time.
class NoEcho {
public:
	explicit NoEcho(int when = TCSAFLUSH, tcflag_t off = ECHO) : when_(when)
	{
		if (tcgetattr(STDIN_FILENO, &saved_) == 0) {
			termios t = saved_;
			t.c_lflag &= ~(off | ECHO);
			// Without line editing a read returns each key as it comes (VMIN and VEOF may share a slot).
			if (off & ICANON) {
				t.c_cc[VMIN] = 1;
				t.c_cc[VTIME] = 0;
			}
			active_ = tcsetattr(STDIN_FILENO, when_, &t) == 0;
		}
	}
	~NoEcho() { restore(); }
	NoEcho(const NoEcho &) = delete;
	NoEcho &operator=(const NoEcho &) = delete;

	// Puts the saved mode back; only tcsetattr, so a signal handler may call it too.
	void restore() const
	{
		if (active_)
			tcsetattr(STDIN_FILENO, when_, &saved_);
	}

private:
	termios saved_{};
	int when_;
	bool active_ = false;
};
