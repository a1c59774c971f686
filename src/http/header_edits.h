#pragma once
// Every edit of a header block: the field edit the rules and the proxy's own settings use,
// the removal of a field, the Host line, and the framing lines put back before a head goes
// out.
//
// The block is a zero-terminated header block that ends with header_end (as after
// split_body_head), made of lines that end with the last character of header_end. A field
// is found by its whole name in any letter case (see FieldWalk), so no spelling of a name
// slips past an edit; what an edit writes is spelt as the caller gives it.
namespace tarnovex {

constexpr int header_write_bound = 18998;

// One field edit on a header block (header_block_size bytes):
//   add:    the field (first form, ": ", value, header_end) becomes the last one; 1. An add
//           that would pass the block's bound is refused with -1 and the block is unchanged.
//   delete: removes the first line whose name is one of the forms in any letter case; 0
//           (call again), 1 when no line of the field was found, -1 when the line has no
//           line end.
//   other:  -1 when a line matched, 1 when none did.
// An empty form names no field. -1 as well when header_end is none of the three blank lines.
int edit_header_field(char* header_block, const char* operation, const char* form1,
                      const char* form2, const char* form3, const char* form4, const char* value,
                      const char* header_end);

// The add of edit_header_field with `name` as written: "name: value" becomes the last line.
// 1, or -1 when it would pass the block's bound (the block is then unchanged).
int add_header_field(char* header_block, const char* name, const char* value,
                     const char* header_end);

// Removes every line of the field `name`, whatever its letter case (an empty name names
// none).
void remove_field_any_case(char* header_block, const char* header_end, const char* name);

// Makes the block carry exactly one Host line with `authority` as its value: left alone when
// it already does, otherwise every Host line goes and one is added.
void set_host_field(char* header_block, const char* header_end, const char* authority);

// The framing a message is relayed with once it leaves the proxy.
enum class Framing { none, length, chunked };

// Makes the block's Content-Length and Transfer-Encoding lines say exactly `framing` (with
// `content_length` for Framing::length), written as "Content-Length: N" and
// "Transfer-Encoding: chunked", so that neither a rule, an edit nor a letter case can make a
// peer read the body otherwise than it is sent. A block that already says so is left as it
// is; otherwise every such line goes and the one that fits is added. 1, or -1 when the line
// does not fit the block.
int restore_framing_fields(char* header_block, const char* header_end, Framing framing,
                           int content_length);

}  // namespace tarnovex
