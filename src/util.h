// Small owners of descriptors, streams and spawn actions; the bounded copy; the memory policy.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <spawn.h>
#include <unistd.h>

// A descriptor, closed when its owner goes unless it was handed on.
class Fd {
public:
	explicit Fd(int fd) : fd_(fd) {}
	~Fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	explicit operator bool() const { return fd_ >= 0; }
	int get() const { return fd_; }
	int release() { return std::exchange(fd_, -1); }

private:
	int fd_;
};

struct FileCloser {
	void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A stream over the descriptor; the stream takes the descriptor over only when it could be made.
inline File fdopen_owned(Fd &fd, const char *mode)
{
	File f(fdopen(fd.get(), mode));
	if (f)
		fd.release();
	return f;
}

// posix_spawn's file actions, destroyed with their owner.
class SpawnActions {
public:
	SpawnActions() : ok_(posix_spawn_file_actions_init(&actions_) == 0) {}
	~SpawnActions()
	{
		if (ok_)
			posix_spawn_file_actions_destroy(&actions_);
	}
	SpawnActions(const SpawnActions &) = delete;
	SpawnActions &operator=(const SpawnActions &) = delete;
	explicit operator bool() const { return ok_; }
	// The child's descriptor `fd` is `path` opened with `flags`.
	void open(int fd, const char *path, int flags) { posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0); }
	const posix_spawn_file_actions_t *get() const { return &actions_; }

private:
	posix_spawn_file_actions_t actions_;
	bool ok_;
};

// Text into a fixed field of `size` bytes: cut to size - 1 bytes and always terminated. A null
// text copies as the empty one; the text may lie inside the field.
inline void copy_cut(char *to, size_t size, std::string_view from)
{
	size_t n = std::min(from.size(), size - 1);
	if (n != 0)
		std::memmove(to, from.data(), n);
	to[n] = '\0';
}
inline void copy_cut(char *to, size_t size, const char *from)
{
	copy_cut(to, size, from ? std::string_view(from, strnlen(from, size - 1)) : std::string_view());
}
template <size_t N, class Text> void copy_cut(char (&to)[N], const Text &from) { copy_cut(to, N, from); }

// Account ids as the server matches them: ASCII letters without regard to case, every other
// byte only as itself (so the locale cannot make two ids the same that the server keeps apart).
inline char id_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool same_id(std::string_view a, std::string_view b)
{
	return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return id_fold(x) == id_fold(y); });
}

// Exhausted memory ends the program: the terminal restored, a message, exit status 255.
[[noreturn]] void out_of_memory();
// Records are allocated zero-filled.
inline void *alloc_zeroed(size_t size)
{
	void *p = std::calloc(1, size);
	if (!p)
		out_of_memory();
	return p;
}
inline char *dup_text(const char *text)
{
	char *p = strdup(text);
	if (!p)
		out_of_memory();
	return p;
}

// A printf format filled in, of any length.
inline std::string formatted(const char *fmt, va_list ap)
{
	va_list again;
	va_copy(again, ap);
	int n = std::vsnprintf(nullptr, 0, fmt, ap);
	std::string text(n > 0 ? n : 0, '\0');
	if (n > 0)
		std::vsnprintf(text.data(), text.size() + 1, fmt, again);
	va_end(again);
	return text;
}
