// One login session: its phases, output queue and I/O, and the one place that delivers events.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"
#include "packet.h"
#include "stored_copies.h"
#include "yahoo2_types.h"

namespace ymsg {

class Session {
public:
	Session(int id, std::string user, std::string password, std::string host, int port);
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	int id() const { return id_; }
	bool logged_in() const { return phase_ == Phase::logged_in; }
	enum yahoo_status current_status() const;

	void login(int initial);
	// The outcome of the program's asynchronous connect: a descriptor, or -1 and an errno value.
	void connected(int fd, int error);
	int read_ready();
	int write_ready();
	void logoff();
	// Withdraws the handlers and closes the descriptor; the session object dies with its owner.
	void close();
	bool closed() const { return phase_ == Phase::closed; }

	void get_list();
	void refresh();
	void add_buddy(const char *who, const char *group, const char *msg);
	void remove_buddy(const char *who, const char *group);
	void set_away(enum yahoo_status state, const char *msg, int away);
	void send_im(const char *from, const char *who, const char *msg, int utf8);
	void send_typing(const char *from, const char *who, int typ);
	void reject_buddy(const char *who, const char *msg);
	void keepalive();

	// Queues a packet as it stands, stamped with the session id, once logged in.
	bool send_packet(Packet p);

private:
	enum class Phase {
		idle,        // made, yahoo_login not called yet
		connecting,  // waiting for the connect callback
		challenge,   // VERIFY and AUTH sent, waiting for the challenge
		answered,    // AUTHRESP sent, waiting for the first LIST or LOGON
		logged_in,
		finished,    // the end was reported (or logoff); reading on only to see the close
		dead,        // handlers withdrawn; nothing more is reported
		closed,      // yahoo_close ran
	};

	void connect_failed(int error);
	void queue(Packet p, std::string_view what);
	void want_write(bool on);
	void withdraw_handlers();
	// The connection is gone or unusable: withdraw, and report it unless already reported.
	void lost(const std::string &why);
	void fail_login(int code, const char *url);
	bool flush_some(); // false on a hard send error (errno kept)
	std::string where() const;

	// Received packets: the login phases let a packet through to delivery once logged in.
	void dispatch(const Packet &p);
	bool admit(const Packet &p);
	void answer_challenge(const Packet &p);
	bool read_list(const Packet &p); // true when the list is complete and its events are out
	void deliver(const Event &e);   // delivery.cpp

	int id_;
	std::string user_;
	std::string password_;
	std::string host_;
	int port_;
	Phase phase_ = Phase::idle;
	int initial_ = 0;
	int status_ = YAHOO_STATUS_OFFLINE;
	uint32_t session_id_ = 0;
	int fd_ = -1;
	int read_tag_ = 0;
	int write_tag_ = 0;
	bool has_read_ = false;
	bool has_write_ = false;
	bool reading_ = false;
	int fault_ = 0; // errno value of a fatal fault in what the server sent
	Decoder decoder_;
	std::string out_;
	size_t out_pos_ = 0;
	ListText list_;              // a buddy list arriving in several LIST packets
	std::vector<Event> events_;  // those of the packet being dispatched
	std::shared_ptr<StoredCopies> copies_; // the account's, shared with its later sessions
};

// The live sessions, by id. Ids count up from 1 and are never given twice.
int add_session(std::string user, std::string password, std::string host, int port);
std::shared_ptr<Session> find_session(int id);
void erase_session(int id);
// The stored messages an account was handed by one server, kept past its sessions: a program that lost the
// connection logs in again with a new session.
std::shared_ptr<StoredCopies> stored_copies(std::string_view user, std::string_view host, int port);

} // namespace ymsg
