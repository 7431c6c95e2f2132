// The console's test screen: a real curses screen over a pseudo-terminal, keys typed into its master side.
#pragma once

#include "screen_rows.h"
#include "vkhistory.h"
#include "vornik.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curses.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

// What the editor hands on beyond the console, in order.
extern std::vector<std::string> calls;

// A curses screen on a pseudo-terminal of the given size; keys are typed into its master side.
class Screen : public ::testing::Test {
protected:
	void open_screen(int rows, int cols)
	{
		winsize ws{};
		ws.ws_row = static_cast<unsigned short>(rows);
		ws.ws_col = static_cast<unsigned short>(cols);
		ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
		in_ = fdopen(dup(slave_), "r");
		out_ = fdopen(dup(slave_), "w");
		scr_ = newterm("xterm", out_, in_);
		ASSERT_NE(scr_, nullptr);
		set_term(scr_);
		// The modes of the terminal set-up, which starts on the real terminal instead.
		raw();
		noecho();
		scrollok(stdscr, true);
		nodelay(stdscr, true);
		keypad(stdscr, true);
		start_color();
		init_pair(2, COLOR_MAGENTA, COLOR_BLACK);
		set_escdelay(100);
		stop_ = false;
		drain_ = std::thread([this] {
			char buf[4096];
			while (!stop_) {
				pollfd p{master_, POLLIN, 0};
				if (poll(&p, 1, 20) > 0 && read(master_, buf, sizeof buf) <= 0)
					break;
			}
		});
	}

	void SetUp() override
	{
		std::setlocale(LC_ALL, "C.UTF-8");
		cfg = {};
		cfg.poll_loop = 1;
		cfg.connected = 1;
		sc = {'s', 'r'};
		ix = 0;
		to_id[0] = '\0';
		calls.clear();
		for (histbuf &h : hbufs) {
			std::free(h.cmd);
			h.cmd = nullptr;
		}
		curindex = curiter = 0;
	}

	void TearDown() override
	{
		if (!scr_)
			return;
		endwin();
		stop_ = true;
		drain_.join();
		delscreen(scr_);
		std::fclose(in_);
		std::fclose(out_);
		close(slave_);
		close(master_);
		scr_ = nullptr;
	}

	// Message mode with id as the partner, its prompt drawn.
	static void talking_to(const char *id)
	{
		cfg.message_mode = 1;
		std::strcpy(to_id, id);
		drop_prompt();
	}

	// One command in the history, recalled first by the next Up.
	static void remember(std::string cmd)
	{
		vornik_addcmdtohist(cmd.data());
		curiter = curindex - 1;
	}

	// Types the bytes, at most 512 of them, and waits until curses can read them.
	void send(const std::string &part)
	{
		ASSERT_EQ(write(master_, part.data(), part.size()), static_cast<ssize_t>(part.size()));
		pollfd p{fileno(in_), POLLIN, 0};
		ASSERT_GT(poll(&p, 1, 2000), 0);
		usleep(2000);
	}

	// Types the bytes and lets one call of the editor read them.
	void type(const std::string &keys)
	{
		if (keys.empty())
			wait_for_input();
		for (size_t at = 0; at < keys.size(); at += 512) {
			send(keys.substr(at, 512));
			wait_for_input();
		}
	}

	void resize(int rows, int cols)
	{
		winsize ws{};
		ws.ws_row = static_cast<unsigned short>(rows);
		ws.ws_col = static_cast<unsigned short>(cols);
		ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
		std::raise(SIGWINCH);
		wait_for_input();
	}

	static std::string row(int y) { return row_text(y); }
	static std::vector<std::string> rows(int from, int to)
	{
		std::vector<std::string> r;
		for (int y = from; y <= to; ++y)
			r.push_back(row(y));
		return r;
	}
	static std::pair<int, int> cursor()
	{
		int y, x;
		getyx(stdscr, y, x);
		return {y, x};
	}
	static std::string line() { return std::string(mbuf, ix); }

	int master_ = -1, slave_ = -1;
	FILE *in_ = nullptr, *out_ = nullptr;
	SCREEN *scr_ = nullptr;
	std::thread drain_;
	std::atomic<bool> stop_{false};
};

inline const std::string kBackspace = "\x7f";
