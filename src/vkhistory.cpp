// The ring of the last 100 command lines and their recall with the Up key.
#include "vkhistory.h"

#include "util.h"
#include "vornik.h"

#include <cstdlib>
#include <cstring>

histbuf hbufs[kHistSlots];
int curindex;
int curiter;

void vornik_addcmdtohist(char *cmd)
{
	if (curindex == kHistSlots)
		curindex = 0;
	std::free(hbufs[curindex].cmd);
	hbufs[curindex].cmd = dup_text(cmd);
	curiter = curindex;
	++curindex;
}

void vornik_gethist(int updown)
{
	if (updown != 0 || curindex == 0)
		return;
	const char *cmd = hbufs[curiter].cmd;
	replace_input_line(cmd ? cmd : "");

	// Once the ring has wrapped, the walk goes on past slot 0 into the older slots above curindex,
	// and only the oldest of all leads back to the newest.
	bool wrapped = hbufs[kHistSlots - 1].cmd != nullptr;
	int oldest = wrapped ? curindex % kHistSlots : 0;
	if (curiter == oldest)
		curiter = curindex - 1;
	else
		curiter = (curiter + kHistSlots - 1) % kHistSlots;
}
