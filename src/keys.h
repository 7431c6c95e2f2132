// Keys as values: the bytes the terminal sends put together into keys, with Alt as a modifier.
#pragma once

#include <cwchar>

// One key as the editor sees it. Keys are read as bytes and put together here rather than by
// wget_wch, which drops the keys that follow a byte that is no character. A terminal sends Alt with
// a key as Escape followed by that key.
struct Key {
	enum Kind { none, code, character, stray } kind;
	wint_t value;
	bool alt = false;
	bool operator==(const Key &) const = default;
};

// The next key typed, or a key of kind none when nothing is waiting.
Key read_key();
