// Which terminals take a pop-up escape, and the escape's text.
#include <gtest/gtest.h>

#include <string>

#include "notify.h"

namespace {

TEST(TerminalPopup, KindFollowsWhatTheTerminalTellsOfItself)
{
	// The rows set the hints against each other. A TERM of screen or a program of tmux wins over
	// every sign of kitty, and with none of the known names the answer is none.
	struct {
		const char *term;
		const char *program;
		bool kitty;
		terminal_popup want;
	} const cases[] = {
		{"xterm-kitty", nullptr, false, terminal_popup::osc9},
		{"xterm-256color", nullptr, true, terminal_popup::osc9}, // kitty with TERM changed
		{"xterm-256color", "iTerm.app", false, terminal_popup::osc9},
		{"foot", nullptr, false, terminal_popup::osc777},
		{"foot-extra", nullptr, false, terminal_popup::osc777},
		{"xterm-ghostty", nullptr, false, terminal_popup::osc777},
		{"xterm-256color", "ghostty", false, terminal_popup::osc777},
		{"wezterm", nullptr, false, terminal_popup::osc777},
		{"xterm-256color", "WezTerm", false, terminal_popup::osc777},
		{"xterm-256color", nullptr, false, terminal_popup::none},
		{"linux", nullptr, false, terminal_popup::none},
		{nullptr, nullptr, false, terminal_popup::none},
		// A multiplexer inside kitty still swallows the escape.
		{"screen-256color", nullptr, true, terminal_popup::none},
		{"tmux-256color", "tmux", true, terminal_popup::none},
		{"xterm-kitty", "tmux", true, terminal_popup::none},
	};
	for (auto c : cases) {
		// A null TERM or program is replaced here, because a std::string must not be built from a
		// null pointer.
		SCOPED_TRACE(std::string(c.term ? c.term : "(no TERM)") + " " + (c.program ? c.program : "-"));
		EXPECT_EQ(terminal_popup_kind(c.term, c.program, c.kitty), c.want);
	}
}

TEST(TerminalPopup, EscapeKeepsItsFieldsAndNoControlCharacter)
{
	EXPECT_EQ(popup_escape(terminal_popup::osc777, "Message from bob"),
		  "\033]777;notify;vornik;Message from bob\033\\");
	EXPECT_EQ(popup_escape(terminal_popup::osc9, "bob is now ONLINE"), "\033]9;bob is now ONLINE\033\\");
	// An id from the server that would end the escape early or start one of its own.
	std::string hostile = popup_escape(terminal_popup::osc777, "Message from a;b\033\\\a\n\x9c\xc2\x9cz");
	// Searching backwards from position 0 can only match at the very start, so this tests for the
	// prefix.
	EXPECT_EQ(hostile.rfind("\033]777;notify;vornik;", 0), 0u);
	EXPECT_EQ(hostile.substr(hostile.size() - 2), "\033\\");
	// The prefix is 20 bytes long and the closing escape 2, so taking 22 off the size leaves just
	// the message.
	std::string body = hostile.substr(20, hostile.size() - 22);
	EXPECT_EQ(body.find(';'), std::string::npos) << body;
	// Must be unsigned: where char is signed, 0x9c would be negative and the comparisons would let
	// it through. That byte ends a sequence as an 8-bit control, and 0xc2 0x9c is the same control
	// in UTF-8.
	for (unsigned char ch : body)
		EXPECT_TRUE(ch >= 0x20 && ch != 0x7f && ch != 0x9c && ch != 0xc2) << body;
	// The semicolon separates fields, so it comes out as a comma and the text around it survives.
	EXPECT_NE(body.find("Message from a,b"), std::string::npos) << body;
	// The last letter stands behind all the control bytes, so finding it shows the text was not
	// cut off at the first of them.
	EXPECT_NE(body.find('z'), std::string::npos) << body;
	EXPECT_EQ(popup_escape(terminal_popup::none, "x"), "");
}

} // namespace
