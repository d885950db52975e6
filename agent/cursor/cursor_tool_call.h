// cursor_tool_call.h: the Cursor agent's description of one tool call (its "toolCall"
// objects, kept as the JSON they came in), merged update by update and named in the
// vocabulary the phone already knows from Claude Code (Bash, Edit, Read, ...).
//
//   json::object merged = mergeCursorTool(previous, update);
//   std::string name = cursorToolName(merged);      // "Bash" for kind "execute"
//   json::object input = cursorToolInput(merged);   // rawInput plus file_path, description
#pragma once

#include <boost/json/object.hpp>

#include <string>

namespace vantle::cursor {

// mergeCursorTool: `previous` with what `update` carries: its toolCallId only when the
// previous has none; title, name, kind and status when not empty; content and locations
// when given at all (an empty list replaces); rawInput and rawOutput when not null.
boost::json::object mergeCursorTool(const boost::json::object& previous, const boost::json::object& update);

// cursorToolName: the tool's name by its kind; other kinds give the agent's own name, or
// "Tool".
std::string cursorToolName(const boost::json::object& call);

// cursorToolInput: the rawInput object, with file_path from the first location, the first
// diff's file_path, old_string and new_string, and the title as description.
boost::json::object cursorToolInput(const boost::json::object& call);

}  // namespace vantle::cursor
