// The directory's scripts and the fields' encoding.
#include "cluster_wire.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "names.h"

namespace ymsgd::wire {

namespace {

// Length-prefixed fields ("5:alice"), so that no byte of a text can break them apart.
#define LUA_FIELDS                                                                                                   \
	"local function f(s) return string.len(s) .. ':' .. s end\n"                                                  \
	"local function fields(s, n)\n"                                                                              \
	"  local out, pos = {}, 1\n"                                                                                 \
	"  for i = 1, n do\n"                                                                                        \
	"    local colon = string.find(s, ':', pos, true)\n"                                                         \
	"    if not colon then return out end\n"                                                                     \
	"    local len = tonumber(string.sub(s, pos, colon - 1))\n"                                                  \
	"    out[i] = string.sub(s, colon + 1, colon + len)\n"                                                       \
	"    pos = colon + 1 + len\n"                                                                                \
	"  end\n"                                                                                                    \
	"  return out\n"                                                                                             \
	"end\n"

// KEYS sessions, leases, version; ARGV node, id_lc, mode, since, presence fields, channel. A login takes the id
// over; a re-registration (sync) does so unless a newer session holds it (-2); away and back change only the
// node's own entry (0 otherwise). -1: the node holds no lease.
const char *const kClaimLua = LUA_FIELDS
	"if not redis.call('ZSCORE', KEYS[2], ARGV[1]) then return -1 end\n"
	"local old = redis.call('HGET', KEYS[1], ARGV[2])\n"
	"local holder\n"
	"if old then\n"
	"  local o = fields(old, 3)\n"
	"  holder = o[1]\n"
	"  if ARGV[3] == 'sync' and holder ~= ARGV[1] and tonumber(o[3]) > tonumber(ARGV[4]) then return -2 end\n"
	"end\n"
	"if (ARGV[3] == 'away' or ARGV[3] == 'back') and holder ~= ARGV[1] then return 0 end\n"
	"if holder and holder ~= ARGV[1] then redis.call('SREM', 'ymsgd:ids:' .. holder, ARGV[2]) end\n"
	"local v = redis.call('INCR', KEYS[3])\n"
	"local value = f(ARGV[1]) .. f(tostring(v)) .. f(ARGV[4]) .. ARGV[5]\n"
	"redis.call('HSET', KEYS[1], ARGV[2], value)\n"
	"redis.call('SADD', 'ymsgd:ids:' .. ARGV[1], ARGV[2])\n"
	"redis.call('PUBLISH', ARGV[6], f(ARGV[3]) .. f(ARGV[2]) .. value)\n"
	"return v\n";

// KEYS sessions, version; ARGV node, id_lc, channel. Only the holder's own entry goes.
const char *const kReleaseLua = LUA_FIELDS
	"local old = redis.call('HGET', KEYS[1], ARGV[2])\n"
	"if not old or fields(old, 1)[1] ~= ARGV[1] then return 0 end\n"
	"redis.call('HDEL', KEYS[1], ARGV[2])\n"
	"redis.call('SREM', 'ymsgd:ids:' .. ARGV[1], ARGV[2])\n"
	"local v = redis.call('INCR', KEYS[2])\n"
	"redis.call('PUBLISH', ARGV[3], f('off') .. f(ARGV[2]) .. f(ARGV[1]) .. f(tostring(v)))\n"
	"return v\n";

// KEYS sessions, leases, version; ARGV node, lease ms, channel. Renews the node's lease and reaps the nodes whose
// lease ran out (whoever comes first does it; then there is nothing left to reap). {1 if the lease was new,
// nodes reaped}.
const char *const kRenewLua = LUA_FIELDS
	"local t = redis.call('TIME')\n"
	"local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"
	"local fresh = redis.call('ZADD', KEYS[2], now + tonumber(ARGV[2]), ARGV[1])\n"
	"local dead = redis.call('ZRANGEBYSCORE', KEYS[2], '-inf', now)\n"
	"for _, d in ipairs(dead) do\n"
	"  for _, lc in ipairs(redis.call('SMEMBERS', 'ymsgd:ids:' .. d)) do\n"
	"    local old = redis.call('HGET', KEYS[1], lc)\n"
	"    if old and fields(old, 1)[1] == d then\n"
	"      redis.call('HDEL', KEYS[1], lc)\n"
	"      local v = redis.call('INCR', KEYS[3])\n"
	"      redis.call('PUBLISH', ARGV[3], f('off') .. f(lc) .. f(d) .. f(tostring(v)))\n"
	"    end\n"
	"  end\n"
	"  redis.call('DEL', 'ymsgd:ids:' .. d)\n"
	"  redis.call('ZREM', KEYS[2], d)\n"
	"end\n"
	"return {fresh, #dead}\n";

// KEYS sessions, version: the whole directory and the version it is at, in one step.
const char *const kSnapshotLua = "return {redis.call('GET', KEYS[2]) or '0', redis.call('HGETALL', KEYS[1])}\n";

} // namespace

const char *script(Script s)
{
	static const char *const all[] = {kClaimLua, kReleaseLua, kRenewLua, kSnapshotLua};
	return all[s];
}

std::string sha1_hex(std::string_view text)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
	static const char hex[] = "0123456789abcdef";
	std::string out;
	for (unsigned int i = 0; i < n; ++i) {
		out += hex[md[i] >> 4];
		out += hex[md[i] & 15];
	}
	return out;
}

namespace {

size_t field_size(size_t len) { return decimal_digits(len) + 1 + len; }

size_t encoded_size(std::initializer_list<std::string_view> list)
{
	size_t n = 0;
	for (std::string_view f : list)
		n += field_size(f.size());
	return n;
}

char *prefix_at(char *p, size_t len)
{
	if (len < 10) // most fields of a message
		*p++ = static_cast<char>('0' + len);
	else
		p = std::to_chars(p, p + 20, len).ptr;
	*p++ = ':';
	return p;
}

char *field_at(char *p, std::string_view field)
{
	p = prefix_at(p, field.size());
	return std::copy(field.begin(), field.end(), p);
}

// Makes room for a field holding list and more bytes after it, and writes all but those; where they go.
char *open_fields(std::string &out, std::initializer_list<std::string_view> list, size_t more)
{
	size_t inner = encoded_size(list) + more, at = out.size();
	out.resize(at + field_size(inner));
	char *p = prefix_at(out.data() + at, inner);
	for (std::string_view f : list)
		p = field_at(p, f);
	return p;
}

} // namespace

void put(std::string &out, std::string_view field)
{
	size_t at = out.size();
	out.resize(at + field_size(field.size()));
	field_at(out.data() + at, field);
}

void put_fields(std::string &out, std::initializer_list<std::string_view> list) { open_fields(out, list, 0); }

char *put_fields_open(std::string &out, std::initializer_list<std::string_view> list, size_t tail)
{
	return prefix_at(open_fields(out, list, field_size(tail)), tail);
}

std::string fields(std::initializer_list<std::string_view> list)
{
	std::string out(encoded_size(list), '\0');
	char *p = out.data();
	for (std::string_view f : list)
		p = field_at(p, f);
	return out;
}

bool read_entry(FieldReader &r, DirEntry &e, uint64_t &version)
{
	std::string_view node, id, text;
	int away = 0;
	if (!r.next(node) || !r.number(version) || !r.number(e.since) || !r.next(id) || !r.number(e.state) ||
	    !r.number(away) || !r.number(e.sid) || !r.next(text))
		return false;
	e.node.assign(node);
	e.id.assign(id);
	e.away = away != 0;
	e.text.assign(text);
	return true;
}

} // namespace ymsgd::wire
