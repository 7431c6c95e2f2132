// The reconnect: a lost session is closed and made anew, with back-off, while the contexts, the
// histories, the line editor and the screen stay as they are.
#include "reconnect.h"

#include "incoming.h"
#include "vkgroup.h"
#include "vornik.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// The keepalive goes out each minute; with this for its answer a silent drop is found within 90 s.
constexpr auto kAnswerWait = seconds(30);
constexpr auto kLoginStall = seconds(30);
constexpr auto kFirstDelay = seconds(2);
constexpr auto kLongestDelay = seconds(60);
constexpr auto kRowInterval = seconds(60);

enum class phase { up, waiting, trying };

struct reconnect_state {
	phase now = phase::up;
	unsigned attempt = 0;
	Clock::time_point due{};
	Clock::time_point last_row{};
	std::string reason;
	bool answer_awaited = false;
	Clock::time_point answer_due{};
	// What the user had set, sent again once logged in.
	int status = YAHOO_STATUS_AVAILABLE;
} rc;

void enter(phase p)
{
	rc.now = p;
	cfg.server_lost = p != phase::up;
}

std::minstd_rand &jitter_source()
{
	static std::minstd_rand gen{std::random_device{}()};
	return gen;
}

// Doubling from 2 s up to a minute, each delay drawn from the upper half of its span so that
// clients lost together do not come back together.
Clock::duration next_delay(unsigned attempt)
{
	auto ceiling = std::min<Clock::duration>(kFirstDelay * (1LL << std::min(attempt, 6U)), kLongestDelay);
	std::uniform_int_distribution<long long> half(0, (ceiling / 2).count());
	return std::max<Clock::duration>(kFirstDelay, ceiling / 2 + Clock::duration(half(jitter_source())));
}

std::string in_seconds(Clock::duration d) { return std::to_string(std::chrono::ceil<seconds>(d).count()) + " s."; }

void close_session()
{
	int id = ylad->id;
	ylad->id = 0;
	if (id > 0)
		yahoo_close(id);
}

// Presence is unknown while away; the next login reports who is online, as at the first one.
void forget_presence()
{
	for (YList *l = buddies; l; l = l->next)
		static_cast<yahoo_account *>(l->data)->status = YAHOO_STATUS_OFFLINE;
}

void schedule()
{
	enter(phase::waiting);
	rc.due = Clock::now() + next_delay(rc.attempt++);
}

void attempt_failed(const std::string &why)
{
	close_session();
	schedule();
	auto now = Clock::now();
	if (now - rc.last_row < kRowInterval)
		return;
	rc.last_row = now;
	show_notice("Still not connected: " + why + ". Reconnecting in " + in_seconds(rc.due - now), stdout);
}

void start_attempt()
{
	enter(phase::trying);
	rc.due = Clock::now() + kLoginStall;
	rc.reason = "the server closed the socket";
	int id = yahoo_init_with_attributes(ylad->yahoo_id, ylad->password, "pager_host", cfg.host, "pager_port",
					    static_cast<int>(cfg.port_to_use), static_cast<char *>(nullptr));
	if (id <= 0)
		return attempt_failed("the login could not start");
	ylad->id = id;
	int initial = rc.status == YAHOO_STATUS_INVISIBLE ? YAHOO_STATUS_INVISIBLE : YAHOO_STATUS_AVAILABLE;
	// A refused connection answers within the call.
	yahoo_login(id, initial);
}

void logged_in_again()
{
	enter(phase::up);
	rc.attempt = 0;
	rc.answer_awaited = false;
	ylad->status = rc.status;
	if (rc.status == YAHOO_STATUS_CUSTOM && ylad->msg)
		yahoo_set_away(ylad->id, YAHOO_STATUS_CUSTOM, ylad->msg, 0);
	show_notice("Reconnected.", stdout);
}
} // namespace

bool server_lost() { return cfg.server_lost; }

bool reconnect_after(const char *reason)
{
	if (!cfg.reconnect || !cfg.connected || server_lost())
		return false;
	rc.status = ylad->status;
	close_session();
	forget_presence();
	rc.attempt = 0;
	schedule();
	rc.last_row = Clock::now();
	show_notice(std::string("Connection lost: ") + (reason ? reason : "") + ". Reconnecting in " +
			    in_seconds(rc.due - rc.last_row),
		    stdout);
	return true;
}

bool reconnect_login_result(int succ)
{
	if (rc.now != phase::trying)
		return false;
	if (succ == YAHOO_LOGIN_OK) {
		logged_in_again();
		return true;
	}
	if (succ == YAHOO_LOGIN_SOCK) {
		attempt_failed(rc.reason);
		return true;
	}
	enter(phase::up);
	return false;
}

bool reconnect_keeps_error(const char *text)
{
	if (rc.now != phase::trying)
		return false;
	rc.reason = text ? text : "";
	return true;
}

void note_server_traffic() { rc.answer_awaited = false; }

void note_keepalive_sent()
{
	// A keepalive whose write failed has already ended the connection.
	if (!cfg.reconnect || server_lost() || rc.answer_awaited)
		return;
	rc.answer_awaited = true;
	rc.answer_due = Clock::now() + kAnswerWait;
}

int reconnect_timeout_ms()
{
	Clock::time_point due;
	if (rc.now != phase::up)
		due = rc.due;
	else if (rc.answer_awaited)
		due = rc.answer_due;
	else
		return -1;
	// Never further off than the longest delay, which fits an int of milliseconds.
	auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
	return left > 0 ? static_cast<int>(left) : 0;
}

void reconnect_step()
{
	auto now = Clock::now();
	if (rc.now == phase::up && rc.answer_awaited && now >= rc.answer_due)
		reconnect_after("no answer to the keepalive within 30 s");
	else if (rc.now == phase::waiting && now >= rc.due)
		start_attempt();
	else if (rc.now == phase::trying && now >= rc.due)
		attempt_failed("the server did not answer the login");
}

void reconnect_stop()
{
	enter(phase::up);
	rc.answer_awaited = false;
}
