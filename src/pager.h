// Rows shown a screenful at a time (the full buddy view, the help), the session going on meanwhile.
#pragma once

#include "vornik.h"

#include <string>
#include <vector>

struct page_row {
	vornik_attr attr;
	std::string text; // as it is shown, without the newline that ends the row
	bool waits;	  // whether this row may wait for a key (the buddy view's headings never do)
};

// Prints the rows at the cursor. Counted from 1, once the number of the next row reaches the screen's
// height (taken once), every row that waits shows only after a key of its own; one key answers one
// wait. Messages received meanwhile are shown after the rows. Ctrl-C logs out, and a session that
// ends during a wait ends the rows there.
void page_rows(const std::vector<page_row> &rows);
