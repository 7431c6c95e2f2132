// One login session: connection set-up, login, output queue and dispatch to ext_yahoo_*.
#include "session.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <poll.h>
#include <strings.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "auth.h"
#include "requests.h"
#include "yahoo2_callbacks.h"

namespace ymsg {

namespace {

// Services beyond those packet.h names; the numbers are YMSG's own.
enum : uint16_t {
	SVC_CONFINVITE = 0x18,
	SVC_CONFLOGON = 0x19,
	SVC_CONFDECLINE = 0x1A,
	SVC_CONFLOGOFF = 0x1B,
	SVC_CONFADDINVITE = 0x1C,
	SVC_CONFMSG = 0x1D,
	SVC_CHATLOGON = 0x1E,
	SVC_CHATLOGOFF = 0x1F,
	SVC_CHATMSG = 0x20,
	SVC_GAMELOGON = 0x28,
	SVC_GAMEMSG = 0x2A,
	SVC_FILETRANSFER = 0x46,
	SVC_WEBCAM = 0x50,
	SVC_CHATONLINE = 0x96,
	SVC_CHATJOIN = 0x98,
	SVC_CHATEXIT = 0x9B,
	SVC_CHATLOGOUT = 0xA0,
	SVC_COMMENT = 0xA8,
	SVC_PICTURE_CHECKSUM = 0xBD,
	SVC_PICTURE = 0xBE,
	SVC_PICTURE_UPLOAD = 0xC2,
	SVC_SEARCH = 0xF0, // the project's own number: YMSG 10 has no search service
};

constexpr const char *kVersionText = "vornik-ymsg 0.1";
constexpr size_t kMaxListText = 8u << 20;  // a buddy list bigger than this is hostile
constexpr size_t kMaxQueued = 4u << 20;    // unsent output while the server does not read
constexpr int kLogoffFlushMs = 1000;
constexpr int kReadsPerCall = 64;          // then the program's loop gets a turn

void *token(int id) { return reinterpret_cast<void *>(static_cast<intptr_t>(id)); }

long long to_number(std::string_view s, long long def = 0)
{
	long long v = def;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
	return ec == std::errc() ? v : def;
}

// Field values copied out as NUL-terminated texts, for handing to the callbacks.
// The first value of each key. A packet has a handful of fields, so a flat list beats a tree here.
struct Fields {
	std::vector<std::pair<int, std::string>> first;

	const std::string *find(int key) const
	{
		for (const auto &f : first)
			if (f.first == key)
				return &f.second;
		return nullptr;
	}
	void emplace(int key, std::string_view value)
	{
		if (!find(key))
			first.emplace_back(key, value);
	}
	const char *text(int key, const char *def = "") const
	{
		const std::string *v = find(key);
		return v ? v->c_str() : def;
	}
	bool has(int key) const { return find(key) != nullptr; }
	long long number(int key, long long def = 0) const
	{
		const std::string *v = find(key);
		return v ? to_number(*v, def) : def;
	}
};

Fields fields_of(const Packet &p)
{
	Fields f;
	f.first.reserve(p.size());
	for (size_t i = 0; i < p.size(); ++i)
		f.emplace(p.key(i), p.value(i));
	return f;
}

// Splits the fields into groups, each opened by start_key; fields before the first are dropped.
std::vector<Fields> groups_of(const Packet &p, int start_key)
{
	std::vector<Fields> out;
	for (size_t i = 0; i < p.size(); ++i) {
		if (p.key(i) == start_key)
			out.emplace_back();
		if (!out.empty())
			out.back().emplace(p.key(i), p.value(i));
	}
	return out;
}

// Splits the fields into groups where a key repeats (one group per message).
std::vector<Fields> repeating_groups_of(const Packet &p)
{
	std::vector<Fields> out(1);
	out.back().first.reserve(p.size());
	for (size_t i = 0; i < p.size(); ++i) {
		if (out.back().has(p.key(i)))
			out.emplace_back();
		out.back().emplace(p.key(i), p.value(i));
	}
	return out;
}

std::vector<std::string> split(std::string_view s, char sep)
{
	std::vector<std::string> out;
	while (!s.empty()) {
		size_t at = s.find(sep);
		std::string_view part = s.substr(0, at);
		if (!part.empty())
			out.emplace_back(part);
		if (at == std::string_view::npos)
			break;
		s.remove_prefix(at + 1);
	}
	return out;
}

// A value with a NUL byte is no id: the program would see it cut short or empty.
bool is_id(std::string_view s) { return !s.empty() && s.find('\0') == std::string_view::npos; }

// Comma-separated ids.
std::vector<std::string> ids_of(std::string_view s)
{
	std::vector<std::string> out = split(s, ',');
	std::erase_if(out, [](const std::string &id) { return !is_id(id); });
	return out;
}

char *dup(std::string_view s)
{
	auto *p = static_cast<char *>(std::malloc(s.size() + 1));
	if (!p)
		std::abort(); // the callbacks have no way to hear of it
	std::memcpy(p, s.data(), s.size());
	p[s.size()] = '\0';
	return p;
}

yahoo_buddy *new_buddy(std::string_view group, std::string_view id)
{
	auto *b = static_cast<yahoo_buddy *>(std::calloc(1, sizeof(yahoo_buddy)));
	if (!b)
		std::abort();
	b->group = dup(group);
	b->id = dup(id);
	b->real_name = dup(""); // texts are never null; no real names in YMSG 10 lists
	return b;
}

void free_buddies(YList *l)
{
	for (YList *n = l; n; n = n->next) {
		auto *b = static_cast<yahoo_buddy *>(n->data);
		std::free(b->group);
		std::free(b->id);
		std::free(b->real_name);
		std::free(b);
	}
	y_list_free(l);
}

// A list of plain texts, for identities and conference members.
YList *text_list(const std::vector<std::string> &items)
{
	YList *l = nullptr;
	for (const std::string &s : items)
		l = y_list_append(l, dup(s));
	return l;
}

void free_texts(YList *l)
{
	for (YList *n = l; n; n = n->next)
		std::free(n->data);
	y_list_free(l);
}

// Key 87: lines "Group:buddy1,buddy2".
YList *parse_buddies(std::string_view text)
{
	YList *l = nullptr;
	for (const std::string &line : split(text, '\n')) {
		std::string_view ln(line);
		if (!ln.empty() && ln.back() == '\r')
			ln.remove_suffix(1);
		size_t colon = ln.find(':');
		if (colon == std::string_view::npos)
			continue;
		std::string group(ln.substr(0, colon));
		for (const std::string &who : ids_of(ln.substr(colon + 1)))
			l = y_list_append(l, new_buddy(group, who));
	}
	return l;
}

void wipe(std::string &s)
{
	volatile char *p = s.data();
	for (size_t i = 0; i < s.size(); ++i)
		p[i] = 0;
	s.clear();
}

bool same_word(std::string_view a, const char *b)
{
	return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Restores errno when a function returns, whatever the callbacks did to it.
struct ErrnoGuard {
	int saved;
	~ErrnoGuard() { errno = saved; }
};

} // namespace

Session::Session(int id, std::string user, std::string password, std::string host, int port)
    : id_(id), user_(std::move(user)), password_(std::move(password)), host_(std::move(host)), port_(port)
{
}

Session::~Session()
{
	if (fd_ >= 0)
		::close(fd_);
	wipe(password_);
}

std::string Session::where() const { return host_ + ":" + std::to_string(port_); }

enum yahoo_status Session::current_status() const
{
	return phase_ == Phase::logged_in ? static_cast<enum yahoo_status>(status_) : YAHOO_STATUS_OFFLINE;
}

// ---- connection ---------------------------------------------------------------------

static void on_connected(int fd, int error, void *data)
{
	int id = static_cast<int>(reinterpret_cast<intptr_t>(data));
	std::shared_ptr<Session> s = find_session(id);
	if (!s) {
		if (fd >= 0)
			::close(fd); // the session was closed while the connection was being made
		return;
	}
	s->connected(fd, error);
}

void Session::login(int initial)
{
	if (phase_ != Phase::idle)
		return;
	initial_ = initial == YAHOO_STATUS_INVISIBLE ? YAHOO_STATUS_INVISIBLE : YAHOO_STATUS_AVAILABLE;
	phase_ = Phase::connecting;
	errno = 0;
	int r = ext_yahoo_connect_async(id_, host_.c_str(), port_, on_connected, token(id_));
	// -1 means the callback never runs; it may also have run already, inside the call.
	if (r < 0 && phase_ == Phase::connecting)
		connect_failed(errno ? errno : ECONNREFUSED);
}

void Session::connected(int fd, int error)
{
	if (phase_ != Phase::connecting) {
		if (fd >= 0)
			::close(fd);
		return;
	}
	if (fd < 0 || error != 0) {
		if (fd >= 0)
			::close(fd);
		connect_failed(error ? error : ECONNREFUSED);
		return;
	}
	fd_ = fd;
	// Every packet is a small whole message that should leave at once; waiting for the
	// server's ACK (Nagle) only adds delay. A socket that refuses the option still works.
	int one = 1;
	setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	phase_ = Phase::challenge;
	read_tag_ = ext_yahoo_add_handler(id_, fd_, YAHOO_INPUT_READ, token(id_));
	has_read_ = true;
	if (phase_ != Phase::challenge)
		return;
	queue(request::verify(), "VERIFY");
	queue(request::auth(user_), "the login request");
}

void Session::connect_failed(int error)
{
	phase_ = Phase::dead;
	std::string why = where() + ": " + std::strerror(error);
	ext_yahoo_error(id_, why.c_str(), 0, 0);
	if (phase_ != Phase::closed)
		ext_yahoo_login_response(id_, YAHOO_LOGIN_SOCK, nullptr);
}

void Session::want_write(bool on)
{
	if (on && !has_write_ && fd_ >= 0) {
		has_write_ = true;
		write_tag_ = ext_yahoo_add_handler(id_, fd_, YAHOO_INPUT_WRITE, token(id_));
	} else if (!on && has_write_) {
		has_write_ = false;
		ext_yahoo_remove_handler(id_, write_tag_);
	}
}

void Session::withdraw_handlers()
{
	want_write(false);
	if (has_read_) {
		has_read_ = false;
		ext_yahoo_remove_handler(id_, read_tag_);
	}
}

void Session::queue(const Packet &p, std::string_view what)
{
	if (fd_ < 0 || phase_ == Phase::dead || phase_ == Phase::closed)
		return;
	Packet stamped = p;
	stamped.session_id = session_id_;
	std::string bytes;
	if (!encode(stamped, bytes)) {
		std::string why = std::string(what) + " is too long for one packet; not sent";
		ext_yahoo_error(id_, why.c_str(), 0, 0);
		return;
	}
	if (out_.size() - out_pos_ + bytes.size() > kMaxQueued) {
		std::string why = std::string(what) + " not sent: the server is not reading";
		ext_yahoo_error(id_, why.c_str(), 0, 0);
		return;
	}
	out_ += bytes;
	want_write(true);
}

bool Session::send_packet(Packet p)
{
	if (phase_ != Phase::logged_in)
		return false;
	queue(p, "packet");
	return true;
}

bool Session::flush_some()
{
	while (out_pos_ < out_.size()) {
		ssize_t n = ::send(fd_, out_.data() + out_pos_, out_.size() - out_pos_, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n > 0) {
			out_pos_ += static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return true;
		if (n == 0)
			errno = EPIPE;
		return false;
	}
	if (out_.capacity() > 65536)
		std::string().swap(out_);
	else
		out_.clear();
	out_pos_ = 0;
	want_write(false);
	return true;
}

void Session::lost(const std::string &why)
{
	Phase was = phase_;
	withdraw_handlers();
	phase_ = Phase::dead;
	if (was == Phase::challenge || was == Phase::answered)
		ext_yahoo_login_response(id_, YAHOO_LOGIN_SOCK, nullptr);
	else if (was == Phase::logged_in)
		ext_yahoo_error(id_, why.c_str(), 1, 0);
}

void Session::fail_login(int code, const char *url)
{
	// A refusal ends the login and the server's close that follows is part of this report.
	// Any other code leaves the session as it was, so a close after it is still reported:
	// a program that ignores the code would otherwise wait on a dead connection for ever.
	bool refused = code == YAHOO_LOGIN_UNAME || code == YAHOO_LOGIN_PASSWD || code == YAHOO_LOGIN_LOCK ||
		       code == YAHOO_LOGIN_DUPL;
	if (refused) {
		phase_ = Phase::finished;
		status_ = YAHOO_STATUS_OFFLINE;
	}
	ext_yahoo_login_response(id_, code, url);
}

int Session::write_ready()
{
	if (fd_ < 0 || phase_ == Phase::dead || phase_ == Phase::closed)
		return 0;
	if (!flush_some()) {
		ErrnoGuard keep{errno};
		lost("connection to " + where() + " lost: " + std::strerror(keep.saved));
		return -1;
	}
	return 1;
}

int Session::read_ready()
{
	if (fd_ < 0 || phase_ == Phase::dead || phase_ == Phase::closed)
		return 0;
	if (reading_)
		return 1; // a callback called us again; the outer call goes on reading
	reading_ = true;
	struct Reset {
		bool &flag;
		~Reset() { flag = false; }
	} reset{reading_};

	char buf[16384];
	for (int turn = 0; turn < kReadsPerCall; ++turn) {
		ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
		if (n > 0) {
			decoder_.feed(buf, static_cast<size_t>(n));
			Packet p;
			for (;;) {
				DecodeResult r = decoder_.next(p);
				if (r == DecodeResult::need_more)
					break;
				if (r == DecodeResult::error) {
					ErrnoGuard keep{EPROTO};
					std::string why = "protocol error from " + where() + ": " + decoder_.error();
					if (phase_ == Phase::challenge || phase_ == Phase::answered)
						ext_yahoo_error(id_, why.c_str(), 0, 0);
					if (phase_ == Phase::closed)
						return 1;
					lost(why);
					return -1;
				}
				dispatch(p);
				if (phase_ == Phase::closed)
					return 1; // the program ended the session from a callback
				if (phase_ == Phase::dead) {
					if (!fault_)
						return 1; // ended from a callback (yahoo_logoff)
					errno = fault_;
					return -1;
				}
			}
			decoder_.shrink();
			continue;
		}
		if (n == 0) {
			lost("connection to " + where() + " closed by the server");
			return 0;
		}
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			break;
		ErrnoGuard keep{errno};
		lost("connection to " + where() + " lost: " + std::strerror(keep.saved));
		return -1;
	}
	return 1;
}

void Session::logoff()
{
	if (phase_ != Phase::logged_in)
		return;
	queue(request::logoff(), "LOGOFF");
	// The program closes right after; give the server a moment to hear of it.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogoffFlushMs);
	while (out_pos_ < out_.size()) {
		if (!flush_some())
			break;
		if (out_pos_ >= out_.size())
			break;
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			break;
		pollfd pfd{fd_, POLLOUT, 0};
		if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
			break;
	}
	withdraw_handlers();
	phase_ = Phase::dead;
	status_ = YAHOO_STATUS_OFFLINE;
}

void Session::close()
{
	withdraw_handlers();
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
	phase_ = Phase::closed;
	status_ = YAHOO_STATUS_OFFLINE;
	wipe(password_);
}

// ---- what the program sends ---------------------------------------------------------

void Session::get_list()
{
	if (logged_in())
		queue(request::list(), "the list request");
}

void Session::refresh()
{
	if (logged_in())
		queue(request::userstat(), "the presence request");
}

void Session::keepalive()
{
	if (!logged_in())
		return;
	queue(request::keepalive(user_), "KEEPALIVE");
}

void Session::add_buddy(const char *who, const char *group, const char *msg)
{
	if (!logged_in() || !who || !*who)
		return;
	queue(request::add_buddy(user_, who, group && *group ? group : "Friends", msg ? msg : ""), "the buddy request");
}

void Session::remove_buddy(const char *who, const char *group)
{
	if (!logged_in() || !who || !*who || !group)
		return;
	queue(request::remove_buddy(user_, who, group), "the buddy removal");
}

void Session::reject_buddy(const char *who, const char *msg)
{
	if (!logged_in() || !who || !*who)
		return;
	queue(request::reject_contact(user_, who, msg ? msg : ""), "the rejection");
}

void Session::set_away(enum yahoo_status state, const char *msg, int away)
{
	if (!logged_in())
		return;
	if (state == YAHOO_STATUS_AVAILABLE && !(msg && *msg))
		queue(request::back(), "the presence change");
	else
		queue(request::away(static_cast<uint32_t>(state), msg ? msg : "", away != 0), "the status text");
	status_ = state;
}

void Session::send_im(const char *from, const char *who, const char *msg, int utf8)
{
	if (!logged_in() || !who || !*who || !msg)
		return;
	queue(request::message(from && *from ? from : user_.c_str(), who, msg, utf8 != 0), std::string("the message to ") + who);
}

void Session::send_typing(const char *from, const char *who, int typ)
{
	if (!logged_in() || !who || !*who)
		return;
	queue(request::typing(from && *from ? from : user_.c_str(), who, typ != 0), "the typing notice");
}

// ---- what the server sends ----------------------------------------------------------
//
// Beyond the services protocol.md lists with their keys, these are read (keys in order of
// the callback's arguments; a packet without the keys marked * is ignored):
//
// | service                           | keys                                        | callback                      |
// |-----------------------------------|---------------------------------------------|-------------------------------|
// | 0x18 CONFINVITE, 0x1C CONFADDINV. | 1 me, 50* who, 57* room, 58 text, 52/53 members (repeated) | got_conf_invite |
// | 0x19 CONFLOGON                    | 1 me, 53* who, 57* room                     | conf_userjoin                 |
// | 0x1A CONFDECLINE                  | 1 me, 54* who, 57* room, 14 text            | conf_userdecline              |
// | 0x1B CONFLOGOFF                   | 1 me, 56* who, 57* room                     | conf_userleave                |
// | 0x1D CONFMSG                      | 1 me, 3* who, 57* room, 14 text, 97 utf8    | conf_message                  |
// | 0x98 CHATJOIN with 105            | 1 me, 104* room, 105 topic, members: 109 id 110 age 113 attribs 141 alias 142 location | chat_join (own join; fd = the pager socket) |
// | 0x98 CHATJOIN without 105         | 1 me, 104* room, members as above           | chat_userjoin, per member     |
// | 0x9B CHATEXIT                     | 1 me, 104* room, 109* who                   | chat_userleave                |
// | 0xA8 COMMENT, 0x20 CHATMSG        | 1 me, 109* who, 104* room, 117 text, 124 type, 97 utf8 | chat_message       |
// | 0xA0 CHATLOGOUT, 0x1F CHATLOGOFF  | 1 me                                        | chat_yahoologout              |
// | 0x96 CHATONLINE with 14           | 14 the room categories as XML               | chat_cat_xml                  |
// | any chat service, status -1       | 1 me                                        | chat_yahooerror               |
// | 0x46 FILETRANSFER                 | 5 me, 4* who, 20* url, 38 expires, 14 text, 27 name, 28 size | got_file     |
// | 0x50 WEBCAM status 0              | 4* who, 29 image bytes, 28 real size, 15 time | got_webcam_image            |
// | 0x50 WEBCAM status 1              | 4* who, 13 1 connected / 0 gone             | webcam_viewer                 |
// | 0x50 WEBCAM status 2              | 4* who, 13 reason                           | webcam_closed                 |
// | 0x50 WEBCAM status 3              | 13 1 send / 0 stop                          | webcam_data_request           |
// | NOTIFY 49=WEBCAMINVITEREPLY       | 5 me, 4* who, 13 accept                     | webcam_invite_reply           |
// | 0xBE PICTURE 13=1                 | 5 me, 4* who                                | got_buddyicon_request         |
// | 0xBE PICTURE 13=2                 | 5 me, 4* who, 20 url, 192 checksum          | got_buddyicon                 |
// | 0xBD PICTURE_CHECKSUM             | 5 me, 4* who, 192 checksum                  | got_buddyicon_checksum        |
// | 0xC2 PICTURE_UPLOAD               | 20* url                                     | buddyicon_uploaded            |
// | 0xF0 SEARCH (project's own)       | 8 found, 40 start, 41 total, 7 id per contact | got_search_result (items: yahoo_buddy, group "") |
// | 0x28-0x2A games                   | -                                           | ignored (games are announced by NOTIFY 49=GAME) |
//
// Presence groups also read 137 (idle seconds) and 60 (1 on a mobile device).
// "me" falls back to the session's own id. Lists handed over are freed after the call.

std::string Session::me_from(const Packet &p, int key) const
{
	// The program sees a C string: a value that is empty up to a NUL is no id either.
	std::string_view v = p.get(key);
	v = v.substr(0, v.find('\0'));
	return v.empty() ? user_ : std::string(v);
}

void Session::dispatch(const Packet &p)
{
	switch (phase_) {
	case Phase::challenge:
		if (p.service == SVC_AUTH)
			on_auth(p);
		else if (p.service == SVC_AUTHRESP && p.signed_status() == -1)
			fail_login(static_cast<int>(to_number(p.get(66), YAHOO_LOGIN_SOCK)), nullptr);
		return;
	case Phase::answered:
		if (p.service == SVC_AUTHRESP && p.signed_status() == -1) {
			std::string url(p.get(20));
			fail_login(static_cast<int>(to_number(p.get(66), YAHOO_LOGIN_SOCK)),
				   p.has(20) ? url.c_str() : nullptr);
			return;
		}
		if (p.service != SVC_LIST && p.service != SVC_LOGON)
			return;
		phase_ = Phase::logged_in;
		status_ = initial_;
		ext_yahoo_login_response(id_, YAHOO_LOGIN_OK, nullptr);
		if (phase_ != Phase::logged_in)
			return;
		break;
	case Phase::logged_in:
		break;
	default:
		return;
	}

	switch (p.service) {
	case SVC_LIST:
		on_list(p);
		break;
	case SVC_LOGON:
	case SVC_ISAWAY:
	case SVC_ISBACK:
		on_presence(p);
		break;
	case SVC_LOGOFF:
		if (p.signed_status() == -1)
			fail_login(YAHOO_LOGIN_DUPL, nullptr);
		else
			on_presence(p);
		break;
	case SVC_MESSAGE:
		on_message(p);
		break;
	case SVC_NOTIFY:
		on_notify(p);
		break;
	case SVC_NEWCONTACT:
	case SVC_REJECTCONTACT:
		on_newcontact(p);
		break;
	case SVC_ADDBUDDY:
	case SVC_REMBUDDY:
		on_buddy_answer(p);
		break;
	case SVC_NEWMAIL:
		on_newmail(p);
		break;
	case SVC_SYSMESSAGE: {
		std::string text(p.get(14));
		ext_yahoo_system_message(id_, text.c_str());
		break;
	}
	case SVC_PING:
		ext_yahoo_got_ping(id_, nullptr);
		break;
	case SVC_KEEPALIVE:
	case SVC_USERSTAT:
	case SVC_GAMELOGON:
	case SVC_GAMELOGON + 1:
	case SVC_GAMEMSG:
		break;
	case SVC_CONFINVITE:
	case SVC_CONFLOGON:
	case SVC_CONFDECLINE:
	case SVC_CONFLOGOFF:
	case SVC_CONFADDINVITE:
	case SVC_CONFMSG:
		on_conference(p);
		break;
	case SVC_CHATLOGON:
	case SVC_CHATLOGOFF:
	case SVC_CHATMSG:
		on_chat(p);
		break;
	case SVC_FILETRANSFER:
		on_file(p);
		break;
	case SVC_WEBCAM:
		on_webcam(p);
		break;
	case SVC_PICTURE_CHECKSUM:
	case SVC_PICTURE:
	case SVC_PICTURE_UPLOAD:
		on_picture(p);
		break;
	case SVC_SEARCH:
		on_search(p);
		break;
	default:
		if (p.service >= SVC_CHATONLINE && p.service <= SVC_COMMENT)
			on_chat(p);
		else
			ext_yahoo_log("ymsg: service 0x%x ignored\n", p.service);
		break;
	}
}

void Session::on_auth(const Packet &p)
{
	session_id_ = p.session_id;
	auto refuse = [&](const std::string &why) {
		fault_ = EPROTO;
		withdraw_handlers();
		phase_ = Phase::dead;
		ext_yahoo_error(id_, why.c_str(), 0, 0);
		if (phase_ != Phase::closed)
			ext_yahoo_login_response(id_, YAHOO_LOGIN_SOCK, nullptr);
	};
	std::string_view type = p.get(13, "0");
	if (!type.empty() && type != "0") {
		refuse("unsupported authentication type " + std::string(type) + " from " + where() +
		       " (this client speaks type 0)");
		return;
	}
	std::optional<PasswordHashes> hashes = password_hashes(password_);
	std::optional<ChallengeResponses> resp;
	if (hashes)
		resp = challenge_responses(user_, *hashes, p.get(94));
	if (!resp) {
		refuse("the challenge from " + where() + " cannot be answered (missing or too short)");
		return;
	}
	phase_ = Phase::answered;
	queue(request::login_answer(user_, *resp, static_cast<uint32_t>(initial_), kVersionText), "the login answer");
}

void Session::on_list(const Packet &p)
{
	for (size_t i = 0; i < p.size(); ++i) {
		std::string_view v = p.value(i);
		switch (p.key(i)) {
		case 87:
			list_text_.append(v);
			break;
		case 88:
			if (!ignore_text_.empty() && !v.empty())
				ignore_text_ += ',';
			ignore_text_.append(v);
			seen_ignore_ = true;
			break;
		case 89:
			if (!identities_text_.empty() && !v.empty())
				identities_text_ += ',';
			identities_text_.append(v);
			seen_identities_ = true;
			break;
		case 59:
			seen_cookies_ = true;
			break;
		}
	}
	if (list_text_.size() + ignore_text_.size() + identities_text_.size() > kMaxListText) {
		fault_ = EPROTO;
		lost("protocol error from " + where() + ": buddy list longer than " +
		     std::to_string(kMaxListText >> 20) + " MiB");
		return;
	}
	if (p.status == 5)
		return; // more follows

	std::string text = std::move(list_text_), ignore = std::move(ignore_text_),
		    identities = std::move(identities_text_);
	bool ignore_seen = seen_ignore_, identities_seen = seen_identities_, cookies_seen = seen_cookies_;
	list_text_.clear();
	ignore_text_.clear();
	identities_text_.clear();
	seen_ignore_ = seen_identities_ = seen_cookies_ = false;

	YList *buddies = parse_buddies(text);
	ext_yahoo_got_buddies(id_, buddies);
	free_buddies(buddies);
	if (!logged_in())
		return;
	if (ignore_seen) {
		YList *l = nullptr;
		for (const std::string &who : ids_of(ignore))
			l = y_list_append(l, new_buddy("", who));
		ext_yahoo_got_ignore(id_, l);
		free_buddies(l);
		if (!logged_in())
			return;
	}
	if (identities_seen) {
		YList *l = text_list(ids_of(identities));
		ext_yahoo_got_identities(id_, l);
		free_texts(l);
		if (!logged_in())
			return;
	}
	if (cookies_seen)
		ext_yahoo_got_cookies(id_);
}

void Session::on_presence(const Packet &p)
{
	for (const Fields &b : groups_of(p, 7)) {
		const char *who = b.text(7);
		if (!*who)
			continue;
		long long state;
		if (p.service == SVC_LOGOFF)
			state = YAHOO_STATUS_OFFLINE;
		else if (p.service == SVC_ISAWAY)
			state = b.number(10, p.status);
		else
			state = b.number(10, YAHOO_STATUS_AVAILABLE);
		const char *msg = b.has(19) ? b.text(19) : nullptr;
		ext_yahoo_status_changed(id_, who, static_cast<int>(state), msg, static_cast<int>(b.number(47)),
					 static_cast<int>(b.number(137)), static_cast<int>(b.number(60)));
		if (!logged_in())
			return;
	}
}

void Session::on_message(const Packet &p)
{
	int stat = p.signed_status();
	for (const Fields &m : repeating_groups_of(p)) {
		std::string me, who;
		if (stat == 2) {
			// "Not sent": the text comes back with the recipient it missed.
			if (!m.has(5) && !m.has(14))
				continue;
			me = user_;
			who = m.text(5);
		} else {
			if (!*m.text(4))
				continue;
			me = *m.text(5) ? m.text(5) : user_;
			who = m.text(4);
		}
		long tm = 0;
		if (stat == 5) {
			tm = static_cast<long>(m.number(15));
			if (tm == 0)
				tm = static_cast<long>(std::time(nullptr)); // non-zero marks it as stored
		}
		ext_yahoo_got_im(id_, me.c_str(), who.c_str(), m.text(14), tm, stat, m.number(97) != 0);
		if (!logged_in())
			return;
	}
}

void Session::on_notify(const Packet &p)
{
	std::string_view kind = p.get(49);
	std::string who(p.get(4)), me = me_from(p, 5);
	if (!is_id(who))
		return;
	int stat = static_cast<int>(to_number(p.get(13)));
	if (same_word(kind, "TYPING"))
		ext_yahoo_typing_notify(id_, me.c_str(), who.c_str(), stat);
	else if (same_word(kind, "GAME"))
		ext_yahoo_game_notify(id_, me.c_str(), who.c_str(), stat);
	else if (same_word(kind, "WEBCAMINVITE"))
		ext_yahoo_webcam_invite(id_, me.c_str(), who.c_str());
	else if (same_word(kind, "WEBCAMINVITEREPLY"))
		ext_yahoo_webcam_invite_reply(id_, me.c_str(), who.c_str(), stat);
}

void Session::on_newcontact(const Packet &p)
{
	Fields f = fields_of(p);
	if (p.service == SVC_REJECTCONTACT) {
		const char *who = f.has(7) ? f.text(7) : f.text(3);
		if (*who)
			ext_yahoo_rejected(id_, who, f.text(14));
		return;
	}
	if (!*f.text(3))
		return;
	if (p.status == 3) {
		std::string me = me_from(p, 1);
		ext_yahoo_contact_added(id_, me.c_str(), f.text(3), f.text(14));
	} else if (p.status == 7) {
		ext_yahoo_rejected(id_, f.text(3), f.text(14));
	}
}

void Session::on_buddy_answer(const Packet &p)
{
	long long code = to_number(p.get(66), -1);
	if (code == 0)
		return; // the program asks for the list again to see the change
	Fields f = fields_of(p);
	bool adding = p.service == SVC_ADDBUDDY;
	std::string why = std::string(adding ? "could not add " : "could not remove ") + f.text(7) +
			  (adding ? " to " : " from ") + f.text(65) + ": ";
	if (adding && code == 2)
		why += "already in the list";
	else if (adding && code == 3)
		why += "no such user";
	else if (!adding && code == 3)
		why += "not in that group";
	else
		why += "the server answered " + std::string(p.get(66));
	ext_yahoo_error(id_, why.c_str(), 0, 0);
}

void Session::on_newmail(const Packet &p)
{
	Fields f = fields_of(p);
	const char *from = *f.text(42) ? f.text(42) : f.text(43);
	ext_yahoo_mail_notify(id_, from, f.text(18), static_cast<int>(f.number(9)));
}

void Session::on_conference(const Packet &p)
{
	Fields f = fields_of(p);
	std::string me = me_from(p, 1);
	const char *room = f.text(57);
	if (!*room)
		return;
	switch (p.service) {
	case SVC_CONFINVITE:
	case SVC_CONFADDINVITE: {
		if (!*f.text(50))
			return;
		std::vector<std::string> members;
		for (size_t i = 0; i < p.size(); ++i)
			if ((p.key(i) == 52 || p.key(i) == 53) && is_id(p.value(i)))
				members.emplace_back(p.value(i));
		YList *l = text_list(members);
		ext_yahoo_got_conf_invite(id_, me.c_str(), f.text(50), room, f.text(58), l);
		free_texts(l);
		break;
	}
	case SVC_CONFLOGON:
		if (*f.text(53))
			ext_yahoo_conf_userjoin(id_, me.c_str(), f.text(53), room);
		break;
	case SVC_CONFDECLINE:
		if (*f.text(54))
			ext_yahoo_conf_userdecline(id_, me.c_str(), f.text(54), room, f.text(14));
		break;
	case SVC_CONFLOGOFF:
		if (*f.text(56))
			ext_yahoo_conf_userleave(id_, me.c_str(), f.text(56), room);
		break;
	case SVC_CONFMSG:
		if (*f.text(3))
			ext_yahoo_conf_message(id_, me.c_str(), f.text(3), room, f.text(14), f.number(97) != 0);
		break;
	}
}

void Session::on_chat(const Packet &p)
{
	Fields f = fields_of(p);
	std::string me = me_from(p, 1);
	if (p.signed_status() == -1) {
		ext_yahoo_chat_yahooerror(id_, me.c_str());
		return;
	}
	const char *room = f.text(104);
	switch (p.service) {
	case SVC_CHATJOIN: {
		if (!*room)
			return;
		std::vector<yahoo_chat_member *> members;
		for (const Fields &m : groups_of(p, 109)) {
			if (!*m.text(109))
				continue;
			auto *cm = static_cast<yahoo_chat_member *>(std::calloc(1, sizeof(yahoo_chat_member)));
			if (!cm)
				std::abort();
			cm->id = dup(m.text(109));
			cm->age = static_cast<int>(m.number(110));
			cm->attribs = static_cast<int>(m.number(113));
			cm->alias = dup(m.text(141));
			cm->location = dup(m.text(142));
			members.push_back(cm);
		}
		auto free_member = [](yahoo_chat_member *cm) {
			std::free(cm->id);
			std::free(cm->alias);
			std::free(cm->location);
			std::free(cm);
		};
		if (f.has(105)) {
			YList *l = nullptr;
			for (yahoo_chat_member *cm : members)
				l = y_list_append(l, cm);
			ext_yahoo_chat_join(id_, me.c_str(), room, f.text(105), l, fd_);
			y_list_free(l);
			for (yahoo_chat_member *cm : members)
				free_member(cm);
			return;
		}
		size_t i = 0;
		for (; i < members.size() && logged_in(); ++i) {
			ext_yahoo_chat_userjoin(id_, me.c_str(), room, members[i]);
			free_member(members[i]);
		}
		for (; i < members.size(); ++i)
			free_member(members[i]);
		break;
	}
	case SVC_CHATEXIT:
		if (*room && *f.text(109))
			ext_yahoo_chat_userleave(id_, me.c_str(), room, f.text(109));
		break;
	case SVC_COMMENT:
	case SVC_CHATMSG:
		if (*room && *f.text(109))
			ext_yahoo_chat_message(id_, me.c_str(), f.text(109), room, f.text(117),
					       static_cast<int>(f.number(124, 1)), f.number(97) != 0);
		break;
	case SVC_CHATLOGOUT:
	case SVC_CHATLOGOFF:
		ext_yahoo_chat_yahoologout(id_, me.c_str());
		break;
	case SVC_CHATONLINE:
		if (f.has(14))
			ext_yahoo_chat_cat_xml(id_, f.text(14));
		break;
	default:
		break;
	}
}

void Session::on_file(const Packet &p)
{
	Fields f = fields_of(p);
	if (!*f.text(4) || !*f.text(20))
		return;
	std::string me = me_from(p, 5);
	ext_yahoo_got_file(id_, me.c_str(), f.text(4), f.text(20), static_cast<long>(f.number(38)), f.text(14),
			   f.text(27), static_cast<unsigned long>(f.number(28)));
}

void Session::on_webcam(const Packet &p)
{
	Fields f = fields_of(p);
	const char *who = f.text(4);
	int flag = static_cast<int>(f.number(13));
	switch (p.status) {
	case 0: {
		if (!*who)
			return;
		const std::string &image = f.has(29) ? *f.find(29) : std::string();
		auto size = static_cast<unsigned int>(image.size());
		ext_yahoo_got_webcam_image(id_, who, reinterpret_cast<const unsigned char *>(image.data()), size,
					   static_cast<unsigned int>(f.number(28, size)),
					   static_cast<unsigned int>(f.number(15)));
		break;
	}
	case 1:
		if (*who)
			ext_yahoo_webcam_viewer(id_, who, flag);
		break;
	case 2:
		if (*who)
			ext_yahoo_webcam_closed(id_, who, flag);
		break;
	case 3:
		ext_yahoo_webcam_data_request(id_, flag);
		break;
	}
}

void Session::on_picture(const Packet &p)
{
	Fields f = fields_of(p);
	std::string me = me_from(p, 5);
	const char *who = f.text(4);
	int checksum = static_cast<int>(f.number(192));
	switch (p.service) {
	case SVC_PICTURE:
		if (!*who)
			return;
		if (f.number(13) == 1)
			ext_yahoo_got_buddyicon_request(id_, me.c_str(), who);
		else if (f.number(13) == 2)
			ext_yahoo_got_buddyicon(id_, me.c_str(), who, f.text(20), checksum);
		break;
	case SVC_PICTURE_CHECKSUM:
		if (*who)
			ext_yahoo_got_buddyicon_checksum(id_, me.c_str(), who, checksum);
		break;
	case SVC_PICTURE_UPLOAD:
		if (*f.text(20))
			ext_yahoo_buddyicon_uploaded(id_, f.text(20));
		break;
	}
}

void Session::on_search(const Packet &p)
{
	Fields f = fields_of(p);
	YList *l = nullptr;
	for (size_t i = 0; i < p.size(); ++i)
		if (p.key(i) == 7 && is_id(p.value(i)))
			l = y_list_append(l, new_buddy("", p.value(i)));
	ext_yahoo_got_search_result(id_, static_cast<int>(f.number(8, y_list_length(l))), static_cast<int>(f.number(40)),
				    static_cast<int>(f.number(41, y_list_length(l))), l);
	free_buddies(l);
}

// ---- the live sessions --------------------------------------------------------------

namespace {

struct Registry {
	std::map<int, std::shared_ptr<Session>> sessions;
	int last_id = 0;
};

Registry &registry()
{
	static Registry r;
	return r;
}

} // namespace

int add_session(std::string user, std::string password, std::string host, int port)
{
	Registry &r = registry();
	if (r.last_id == INT32_MAX)
		return 0;
	int id = ++r.last_id;
	r.sessions.emplace(id, std::make_shared<Session>(id, std::move(user), std::move(password), std::move(host), port));
	return id;
}

std::shared_ptr<Session> find_session(int id)
{
	Registry &r = registry();
	auto it = r.sessions.find(id);
	return it == r.sessions.end() ? nullptr : it->second;
}

void erase_session(int id) { registry().sessions.erase(id); }

} // namespace ymsg
