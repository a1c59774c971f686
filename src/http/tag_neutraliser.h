#pragma once
// Wraps chosen HTML tags into comments: "<!--<" before a tag and ">-->" after it, for every
// tag text of TUG_JOB switched to Dele. A tag text matches in any ASCII letter case, as a
// browser reads a tag name ("<sCrIpT", "</Script", "<Img"), and the tag is wrapped as it was
// written. Works on counted bytes: a NUL byte in a page passes through unchanged.
#include <cstddef>
#include <vector>

#include "settings/settings.h"

namespace tarnovex {

constexpr int filter_output_size = 90000;  // output buffer; writes bounded to 89998
constexpr int filter_output_bound = 89998;
constexpr int carry_size = 15000;  // carry buffer; writes bounded to 14998
constexpr int carry_bound = 14998;
constexpr int carry_flush_length = 10001;  // a longer carry is sent unneutralised
constexpr char open_mark = 0x12;
constexpr char close_mark = 0x13;

// A piece of bytes with its length. Buffers are owned by the caller.
struct Piece {
    char* data;
    int length;
};

// Leaves out the content of SCRIPT and STYLE elements whose opening tag is neutralised, so
// that their code does not show as text once the tags are comments. An element is such when
// an entry of TUG_JOB for "<script" (or "<style"), in any letter case, is on Dele. Its content
// ends where a browser ends it: at the first "</script" (or "</style") followed by a blank,
// '/' or '>', inside a string or not. The hider runs ahead of the neutraliser on each piece
// of one body and carries its state to the next piece; what it holds back is at most the
// closing tag's name that a piece ends in (content_hold_capacity bytes), and hidden content
// is dropped as it comes, so a page without a closing tag is never held.
constexpr int content_hold_capacity = 9;

class ContentHider {
  public:
    // off: every piece passes unchanged, as if there were no hider.
    explicit ContentHider(bool on) : on_(on) {}

    bool on() const { return on_; }

    // text[0, length) without the hidden content into out, which has room for length +
    // content_hold_capacity bytes and does not overlap text. Returns the length written.
    int hide(const char* text, int length, char* out, const TagSwitchList& tug_job);

    // The same into a buffer of the hider's own, which stays valid to the next call.
    const char* hide_into_scratch(const char* text, int length, const TagSwitchList& tug_job,
                                  int* written);

    // What hide carries from one piece to the next; saved and put back by a caller whose
    // piece is refused, so that a refusal changes nothing.
    struct State {
        enum class Where { outside, opening_tag, content } where = Where::outside;
        bool style = false;  // the element is STYLE, not SCRIPT
        int matched = 0;     // bytes of a tag name matched so far (held while in content)
        char held[content_hold_capacity] = {};
    };
    const State& state() const { return state_; }
    void restore(const State& state) { state_ = state; }

  private:
    bool on_;
    State state_;
    std::vector<char> scratch_;
};

// Moves the text up to the last '>' of piece (with the carry before it) into output and
// keeps the text after it as the new carry. 1 done (piece emptied); 0 when carry and piece
// together exceed carry_bound (nothing changed).
int split_at_last_tag_close(Piece& piece, Piece& output, Piece& carry);

// split_at_last_tag_close, then marks and expands every Dele tag of tug_job in the output
// (the settings lock is taken for the walk). 1: output holds text to send; 0: nothing to
// send yet; -1: overflow, "TARNOVEX Error\n" in message. The piece is emptied on 1 and 0.
// output is a buffer of filter_output_size, distinct from the piece and the carry.
int neutralise_piece(Piece& piece, Piece& output, Piece& carry, const TagSwitchList& tug_job,
                     char* message);

// neutralise_piece behind the hider: with a hider that is on, the piece goes through it
// first, and a refusal leaves the hider as it was; with one that is off, neutralise_piece.
int hide_and_neutralise_piece(Piece& piece, Piece& output, Piece& carry,
                              const TagSwitchList& tug_job, char* message, ContentHider& hider);

// Marks every occurrence of tag_text in text[0, length), in any letter case: its '<' becomes
// open_mark and the first '>' after it close_mark. 1; -1 when an occurrence has no '>' after
// it.
int mark_tags(char* text, int length, const char* tag_text);

// Expands the marks of text[0, length) in place (buffer of filter_output_size), writing
// open_mark as "<!--<" and close_mark as ">-->", bounded to filter_output_bound; returns the
// new length.
int expand_tag_marks(char* text, int length);

// Marks every Dele tag of tug_job in text (under the settings lock) and expands the marks;
// returns the new length.
int neutralise_text(char* text, int length, const TagSwitchList& tug_job);

// neutralise_text written into out (a buffer of filter_output_size that does not overlap
// text) instead of in place; text is only read. Returns the length written.
int neutralise_text_into(const char* text, int length, char* out, const TagSwitchList& tug_job);

// neutralise_text_into behind the hider, as hide_and_neutralise_piece.
int hide_and_neutralise_text_into(const char* text, int length, char* out,
                                  const TagSwitchList& tug_job, ContentHider& hider);

}  // namespace tarnovex
