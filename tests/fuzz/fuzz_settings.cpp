// libFuzzer target for the client's settings reader: any file content, read as the program reads it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include "vornik.h"

namespace {

[[noreturn]] void die(const char *why)
{
	std::fprintf(stderr, "invariant broken: %s\n", why);
	std::abort();
}

// A setting's text: terminated inside its field, and a piece of one token of the file.
void check_text(const char *field, std::string_view file, const char *def)
{
	size_t n = strnlen(field, kShortText);
	if (n == kShortText)
		die("a setting without its NUL inside the field");
	std::string_view v(field, n);
	if (v == def)
		return;
	if (v.find_first_of(" \t\r\n\v\f=") != std::string_view::npos)
		die("a setting with a blank or = in it");
	if (file.find(v) == std::string_view::npos)
		die("a setting that is not in the file");
}

struct Snapshot {
	std::string id, password, host;
	int state, port, hist;
	char send, recv;
	bool operator==(const Snapshot &) const = default;
};

Snapshot read_once(int fd, const uint8_t *data, size_t size)
{
	if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
		die("cannot write the settings file");
	static yahoo_local_account account;
	std::memset(&account, 0, sizeof account);
	ylad = &account;
	std::memset(&cfg, 0x5a, sizeof cfg); // what the reader leaves alone stays visible
	cfg.port_to_use = 5050;
	read_yahooconf();
	std::string_view file(reinterpret_cast<const char *>(data), size);
	check_text(ylad->yahoo_id, file, "");
	check_text(ylad->password, file, "");
	check_text(cfg.host, file, "localhost");
	if (cfg.init_state != YAHOO_STATUS_AVAILABLE && cfg.init_state != YAHOO_STATUS_INVISIBLE)
		die("a start state other than available or invisible");
	if (cfg.secure != 0)
		die("secure left set");
	return {ylad->yahoo_id, ylad->password, cfg.host, cfg.init_state, cfg.port_to_use, cfg.max_hist, sc.send_cycle,
		sc.recv_cycle};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int fd = [] {
		int f = memfd_create("vornik.conf", 0);
		if (f < 0)
			die("memfd_create");
		std::snprintf(mbuf, sizeof mbuf, "/proc/self/fd/%d", f);
		return f;
	}();
	std::string path = mbuf;
	Snapshot first = read_once(fd, data, size);
	if (path != mbuf)
		die("the reader changed the path it was given");
	// Reading the same file again gives the same settings: nothing carries over.
	if (!(read_once(fd, data, size) == first))
		die("a second read differs");
	return 0;
}
