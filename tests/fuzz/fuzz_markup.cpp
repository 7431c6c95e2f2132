// libFuzzer target for markup removal and the receive path it serves: any text from a buddy.
#include <fuzzer/FuzzedDataProvider.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <curses.h>
#include <unistd.h>

#include "conversation_support.h"
#include "incoming.h"
#include "utf8_check.h"
#include "vornik.h"
#include "yahoo2_callbacks.h"

namespace {

[[noreturn]] void die(const char *why)
{
	std::fprintf(stderr, "invariant broken: %s\n", why);
	std::abort();
}

bool subsequence(std::string_view part, std::string_view of)
{
	size_t at = 0;
	for (char c : part) {
		at = of.find(c, at);
		if (at == std::string_view::npos)
			return false;
		++at;
	}
	return true;
}

void check_strip(const std::string &in)
{
	std::string buf = in;
	vornik_strip_markup(buf.data());
	std::string out(buf.c_str());
	if (out.find('<') != std::string::npos)
		die("markup left in the text");
	if (!subsequence(out, in))
		die("bytes that were not in the text");
	if (in.find('<') == std::string::npos && out != in)
		die("a text without markup changed");
	// Markup opens and closes at ASCII bytes, so no character is ever cut.
	if (fuzzcheck::valid_utf8(in) && !fuzzcheck::valid_utf8(out))
		die("valid UTF-8 made invalid");
	std::string again = out;
	vornik_strip_markup(again.data());
	if (again.c_str() != out)
		die("stripping twice differs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = [] {
		std::setlocale(LC_ALL, "C.UTF-8");
		FILE *out = std::fopen("/dev/null", "w");
		FILE *in = std::fopen("/dev/null", "r");
		SCREEN *scr = newterm("xterm", out, in);
		if (!scr)
			die("no curses screen");
		set_term(scr);
		scrollok(stdscr, true);
		// A message longer than the screen streams to standard output, the terminal in the program.
		dup2(fileno(out), STDOUT_FILENO);
		return true;
	}();
	(void)ready;
	FuzzedDataProvider in(data, size);
	int stat = in.ConsumeBool() ? 5 : 1;
	bool utf8 = in.ConsumeBool();
	std::string who = in.ConsumeRandomLengthString(40);
	std::string text = in.ConsumeRemainingBytesAsString();
	text.resize(std::strlen(text.c_str())); // a C string, as the library hands it over
	check_strip(text);

	// The whole receive path: conversion, markup, the header and the screen.
	reset_client();
	if (who.empty())
		who = "bob";
	incoming_begin();
	ext_yahoo_got_im(1, "me", who.c_str(), text.c_str(), stat == 5 ? 1700000000 : 0, stat, utf8);
	incoming_end();
	return 0;
}
