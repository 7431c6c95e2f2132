// One login session: connection set-up, the login phases, the output queue and its I/O.
#include "session.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth.h"
#include "callbacks.h"
#include "requests.h"

namespace ymsg {

namespace {

constexpr const char *kVersionText = "vornik-ymsg 0.1";
constexpr size_t kMaxListText = 8u << 20;  // a buddy list bigger than this is hostile
constexpr size_t kMaxQueued = 4u << 20;    // unsent output while the server does not read
constexpr int kLogoffFlushMs = 1000;
constexpr int kReadsPerCall = 64;          // then the program's loop gets a turn

void *token(int id) { return reinterpret_cast<void *>(static_cast<intptr_t>(id)); }

void wipe(std::string &s)
{
	volatile char *p = s.data();
	for (size_t i = 0; i < s.size(); ++i)
		p[i] = 0;
	s.clear();
}

// Restores errno when a function returns, whatever the callbacks did to it.
struct ErrnoGuard {
	int saved;
	~ErrnoGuard() { errno = saved; }
};

} // namespace

Session::Session(int id, std::string user, std::string password, std::string host, int port)
    : id_(id), user_(std::move(user)), password_(std::move(password)), host_(std::move(host)), port_(port),
      copies_(stored_copies(user_, host_, port_))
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
	int r = callbacks().connect_async(id_, host_.c_str(), port_, on_connected, token(id_));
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
	read_tag_ = callbacks().add_handler(id_, fd_, YAHOO_INPUT_READ, token(id_));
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
	callbacks().error(id_, why.c_str(), 0, 0);
	if (phase_ != Phase::closed)
		callbacks().login_response(id_, YAHOO_LOGIN_SOCK, nullptr);
}

void Session::want_write(bool on)
{
	if (on && !has_write_ && fd_ >= 0) {
		has_write_ = true;
		write_tag_ = callbacks().add_handler(id_, fd_, YAHOO_INPUT_WRITE, token(id_));
	} else if (!on && has_write_) {
		has_write_ = false;
		callbacks().remove_handler(id_, write_tag_);
	}
}

void Session::withdraw_handlers()
{
	want_write(false);
	if (has_read_) {
		has_read_ = false;
		callbacks().remove_handler(id_, read_tag_);
	}
}

void Session::queue(Packet p, std::string_view what)
{
	if (fd_ < 0 || phase_ == Phase::dead || phase_ == Phase::closed)
		return;
	p.session_id = session_id_;
	size_t before = out_.size();
	if (!encode(p, out_)) {
		std::string why = std::string(what) + " is too long for one packet; not sent";
		callbacks().error(id_, why.c_str(), 0, 0);
		return;
	}
	if (out_.size() - out_pos_ > kMaxQueued) {
		out_.resize(before);
		std::string why = std::string(what) + " not sent: the server is not reading";
		callbacks().error(id_, why.c_str(), 0, 0);
		return;
	}
	// A line the program writes once logged in leaves now, in this turn of its loop, when
	// nothing waits before it. The login's own packets wait for the write handler, as the
	// program's loop shows the login in progress on those turns; so does what a full socket
	// did not take, and a failed write, whose loss is then reported from the loop and not
	// from inside the call that queued.
	if (phase_ == Phase::logged_in && !has_write_) {
		ErrnoGuard keep{errno};
		if (flush_some() && out_pos_ == out_.size())
			return;
	}
	want_write(true);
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
		callbacks().login_response(id_, YAHOO_LOGIN_SOCK, nullptr);
	else if (was == Phase::logged_in)
		callbacks().error(id_, why.c_str(), 1, 0);
}

void Session::fail_login(int code, const char *url)
{
	// A refusal ends the login, so the close that follows needs no report of its own. Other
	// codes leave the session as it is and a later close is still reported: a program that
	// ignores the code would otherwise wait on a dead socket for ever.
	bool refused = code == YAHOO_LOGIN_UNAME || code == YAHOO_LOGIN_PASSWD || code == YAHOO_LOGIN_LOCK ||
		       code == YAHOO_LOGIN_DUPL;
	if (refused) {
		phase_ = Phase::finished;
		status_ = YAHOO_STATUS_OFFLINE;
	}
	callbacks().login_response(id_, code, url);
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
						callbacks().error(id_, why.c_str(), 0, 0);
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

// ---- received packets ------------------------------------------------------------------

bool Session::admit(const Packet &p)
{
	switch (phase_) {
	case Phase::challenge:
		if (p.service == SVC_AUTH)
			answer_challenge(p);
		else if (std::optional<LoginFailure> f = decode_login_failure(p))
			fail_login(f->code, nullptr);
		return false;
	case Phase::answered:
		if (std::optional<LoginFailure> f = decode_login_failure(p)) {
			fail_login(f->code, f->url ? f->url->c_str() : nullptr);
			return false;
		}
		if (p.service != SVC_LIST && p.service != SVC_LOGON)
			return false;
		// The program hears of the login before the list and presence it came with.
		phase_ = Phase::logged_in;
		status_ = initial_;
		callbacks().login_response(id_, YAHOO_LOGIN_OK, nullptr);
		return phase_ == Phase::logged_in;
	case Phase::logged_in:
		return true;
	default:
		return false;
	}
}

void Session::dispatch(const Packet &p)
{
	if (!admit(p))
		return;
	events_.clear();
	if (p.service == SVC_LIST) {
		if (!read_list(p))
			return;
	} else if (p.service == SVC_LOGOFF && p.signed_status() == -1) {
		fail_login(YAHOO_LOGIN_DUPL, nullptr);
		return;
	} else if (!decode(p, user_, events_)) {
		callbacks().log("ymsg: service 0x%x ignored\n", p.service);
		return;
	}
	// Any callback may log off or close the session; what follows it is then not reported.
	for (const Event &e : events_) {
		if (phase_ != Phase::logged_in)
			return;
		deliver(e);
	}
}

void Session::answer_challenge(const Packet &p)
{
	session_id_ = p.session_id;
	auto refuse = [&](const std::string &why) {
		fault_ = EPROTO;
		withdraw_handlers();
		phase_ = Phase::dead;
		callbacks().error(id_, why.c_str(), 0, 0);
		if (phase_ != Phase::closed)
			callbacks().login_response(id_, YAHOO_LOGIN_SOCK, nullptr);
	};
	Challenge c = decode_challenge(p);
	if (!c.auth_type.empty() && c.auth_type != "0") {
		refuse("unsupported authentication type " + c.auth_type + " from " + where() + " (this client speaks type 0)");
		return;
	}
	std::optional<PasswordHashes> hashes = password_hashes(password_);
	std::optional<ChallengeResponses> resp;
	if (hashes)
		resp = challenge_responses(user_, *hashes, c.challenge);
	if (!resp) {
		refuse("the challenge from " + where() + " cannot be answered (missing or too short)");
		return;
	}
	phase_ = Phase::answered;
	queue(request::login_answer(user_, *resp, static_cast<uint32_t>(initial_), kVersionText), "the login answer");
}

bool Session::read_list(const Packet &p)
{
	ListPart part = decode_list_part(p);
	list_.append(part.text);
	if (list_.size() > kMaxListText) {
		fault_ = EPROTO;
		lost("protocol error from " + where() + ": buddy list longer than " + std::to_string(kMaxListText >> 20) +
		     " MiB");
		return false;
	}
	if (part.more)
		return false;
	ListText complete = std::move(list_);
	list_ = ListText();
	decode_buddy_list(complete, events_);
	return true;
}

} // namespace ymsg
