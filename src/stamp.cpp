// The local time before message rows: its text, and the sent line stamped where it stands.
#include "stamp.h"

#include "lineview.h"
#include "vornik.h"

#include <string_view>

std::string row_stamp(std::time_t when, bool dated)
{
	std::tm local;
	char text[64];
	if (!cfg.stamp || !localtime_r(&when, &local) ||
	    std::strftime(text, sizeof text, dated ? "%Y-%m-%d %H:%M " : "%H:%M ", &local) == 0)
		return {};
	return text;
}

void stamp_sent_line()
{
	if (!cfg.stamp || ix == 0 || !sends_as_message(std::string_view(mbuf, static_cast<size_t>(ix))))
		return;
	erase_input_line();
	print_attr(ATTR_NORMAL, "%s", row_stamp(std::time(nullptr)).c_str());
	drop_prompt();
	show_input_line();
}
