// Small helpers the example tools share to describe an edit in words.
#ifndef CHD_EXAMPLES_EDIT_TEXT_H
#define CHD_EXAMPLES_EDIT_TEXT_H

#include <string>

#include "chd/chd_client.h"
#include "chd/orvo/orvo.h"

namespace chd_examples {

// The path of the object dc designates ("/" for the root, "" for an invalid cursor).
std::string path_of(Orvo_design_cursor const& dc);
// The value of prop as text: "(none)" when it has no value, "(null)" for the null value.
std::string value_of(Orvo_prop const& prop);
// "/CLK1/U1 DELAY: 0.45 -> 0.42": what one change item does.
std::string describe_edit(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                          Orvo_prop const& new_prop);
// "verify", "pre-notify" or "post-notify".
char const* notify_name(Chd_client::CHD_NOTIFY_TYPE notify);
// The value that dc shows for the property named name, annotations included; "(absent)" when
// the object has no such property.
std::string current_value(Orvo_design_cursor const& dc, std::string const& name);

}  // namespace chd_examples

#endif
