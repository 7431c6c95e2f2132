// The first-run check and the reader of the settings file.
#include "util.h"
#include "vornik.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

shortcuts sc;

namespace {
constexpr size_t kMaxPath = 1023;
constexpr const char *kConfName = "/.vornik.conf";

// An optional sign and the digits up to the first other character, 0 without digits. Wrapping
// arithmetic keeps the low 16 bits exact however long the number is.
unsigned short low16(std::string_view v)
{
	size_t i = 0;
	bool negative = false;
	if (i < v.size() && (v[i] == '+' || v[i] == '-'))
		negative = v[i++] == '-';
	uint64_t n = 0;
	for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
		n = n * 10 + static_cast<uint64_t>(v[i] - '0');
	if (negative)
		n = 0 - n;
	return static_cast<unsigned short>(n & 0xffff);
}

enum class Key { YA, PW, STAMP, ST, PORT, HIST, RECVSC, SENDSC, HOST, NOTIFY, RECONNECT, LOGS };
struct KeyName {
	std::string_view name;
	Key key;
};
// Matched in this order by the key part's beginning, so YAHOO counts as YA and HISTORY as HIST
// (and STAMP comes before ST, which it begins with).
constexpr KeyName kKeys[] = {
	{"YA", Key::YA},	 {"PW", Key::PW},	  {"STAMP", Key::STAMP},     {"ST", Key::ST},	  {"PORT", Key::PORT},
	{"HIST", Key::HIST}, {"RECVSC", Key::RECVSC}, {"SENDSC", Key::SENDSC}, {"HOST", Key::HOST},
	{"NOTIFY", Key::NOTIFY},
	{"RECONNECT", Key::RECONNECT},
	{"LOGS", Key::LOGS},
};

// A word that names no way is taken as the default, as ST takes an unknown state.
notify_setting notify_word(std::string_view v)
{
	constexpr std::pair<std::string_view, notify_setting> kWays[] = {
		{"auto", NOTIFY_AUTO},	       {"kdialog", NOTIFY_KDIALOG}, {"notify-send", NOTIFY_NOTIFY_SEND},
		{"terminal", NOTIFY_TERMINAL}, {"bell", NOTIFY_BELL},	    {"off", NOTIFY_OFF},
	};
	for (const auto &[word, way] : kWays)
		if (v.size() == word.size() && strncasecmp(v.data(), word.data(), v.size()) == 0)
			return way;
	return NOTIFY_AUTO;
}

void apply(Key key, std::string_view value)
{
	switch (key) {
	case Key::YA:
		copy_cut(ylad->yahoo_id, value);
		break;
	case Key::PW:
		copy_cut(ylad->password, value);
		break;
	case Key::ST: {
		char word[kShortText];
		copy_cut(word, value);
		if (strcasecmp(word, "invisible") == 0)
			cfg.init_state = YAHOO_STATUS_INVISIBLE;
		else if (strcasecmp(word, "available") == 0)
			cfg.init_state = YAHOO_STATUS_AVAILABLE;
		break;
	}
	case Key::STAMP:
		cfg.stamp = low16(value) != 0;
		break;
	case Key::PORT:
		cfg.port_to_use = low16(value);
		break;
	case Key::HIST:
		cfg.max_hist = low16(value);
		break;
	case Key::RECVSC:
		sc.recv_cycle = value[0];
		break;
	case Key::SENDSC:
		sc.send_cycle = value[0];
		break;
	case Key::HOST:
		copy_cut(cfg.host, value);
		break;
	case Key::NOTIFY:
		cfg.notify = notify_word(value);
		break;
	case Key::RECONNECT:
		cfg.reconnect = low16(value) != 0;
		break;
	case Key::LOGS:
		cfg.logs = low16(value) != 0;
		break;
	}
}

// A token splits at its runs of "=", leading ones skipped: the first piece names the key, the
// second is the value, and the rest is dropped.
void handle_token(std::string_view token)
{
	size_t k = token.find_first_not_of('=');
	if (k == std::string_view::npos)
		return;
	size_t k_end = token.find('=', k);
	if (k_end == std::string_view::npos)
		return;
	size_t v = token.find_first_not_of('=', k_end);
	if (v == std::string_view::npos)
		return;
	std::string_view key_part = token.substr(k, k_end - k);
	std::string_view value = token.substr(v, token.find('=', v) - v);
	for (const auto &entry : kKeys) {
		if (key_part.starts_with(entry.name)) {
			apply(entry.key, value);
			return;
		}
	}
}

// Tokens are runs of anything but blanks, tabs and line ends; one longer than 254 characters
// is cut there and its rest skipped, not taken as a token of its own.
// The settings file at mbuf, opened so that a FIFO or device planted there cannot hold the start up.
// Missing or unreadable: null, and the caller goes on as without a file. Anything but a regular file
// ends the start: it is nothing vornik wrote, and reading it would hang or read garbage.
File open_settings()
{
	Fd fd(open(mbuf, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	if (!fd)
		return nullptr;
	struct stat sb;
	if (fstat(fd.get(), &sb) != 0)
		return nullptr;
	if (!S_ISREG(sb.st_mode)) {
		std::printf("%s is not a regular file; move it away and run vornik again.\n", mbuf);
		std::exit(255);
	}
	return fdopen_owned(fd, "r");
}

bool next_token(FILE *f, char *out)
{
	int ch;
	do
		ch = std::getc(f);
	while (ch != EOF && std::isspace(ch));
	if (ch == EOF)
		return false;
	size_t n = 0;
	for (; ch != EOF && !std::isspace(ch); ch = std::getc(f))
		if (n < kShortText - 1)
			out[n++] = static_cast<char>(ch);
	out[n] = '\0';
	return true;
}
} // namespace

void is_first_run()
{
	// Without a home there is no settings file to find or create; say so rather than guess.
	const char *home = std::getenv("HOME");
	if (!home || !*home) {
		std::fputs("HOME is not set: cannot find the settings file .vornik.conf\n", stdout);
		std::exit(255);
	}
	if (std::strlen(home) + std::strlen(kConfName) > kMaxPath) {
		std::fputs("The home directory path is too long for the settings file .vornik.conf\n", stdout);
		std::exit(255);
	}
	std::snprintf(mbuf, sizeof mbuf, "%s%s", home, kConfName);
	File f = open_settings();
	if (!f)
		run_config_wizard(const_cast<char *>(home));
	std::printf("Using %s as conf file\n", mbuf);
	struct stat sb;
	if (fstat(fileno(f.get()), &sb) == 0 && (sb.st_mode & (S_IRGRP | S_IROTH)))
		std::printf("Warning: %s holds your password and others can read it; run: chmod 600 %s\n", mbuf, mbuf);
	std::fputs("****************************************\n", stdout);
}

void read_yahooconf()
{
	File f = open_settings();
	cfg.init_state = YAHOO_STATUS_AVAILABLE;
	cfg.max_hist = 20;
	cfg.secure = 0;
	sc.send_cycle = 's';
	sc.recv_cycle = 'r';
	cfg.stamp = 0;
	cfg.notify = NOTIFY_UNSET;
	cfg.reconnect = 0;
	cfg.logs = 0;
	copy_cut(cfg.host, "localhost");
	if (!f)
		return;
	char token[kShortText];
	while (next_token(f.get(), token))
		handle_token(token);
}

bool settings_keep(std::string_view name, std::string_view value)
{
	if (name.size() + 1 + value.size() > kShortText - 1)
		return false;
	for (char c : value)
		if (c == '=' || std::isspace(static_cast<unsigned char>(c)))
			return false;
	return true;
}
