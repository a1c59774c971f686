#pragma once
// The names a screen reader says and desktop automation finds each control of the window
// by. An entry edit or list box is named by what it holds and its page ("Proxy address",
// "Proxy list"), a pane by its log ("Access log", "Output"), a page's buttons by the page
// and their words ("Proxy Registration"), so no two controls of one page share a name.
// Where the words alone say little ("True" on the Proxy page), a description says what the
// button does. The switches are named with their rows (main_window.cpp).
//
// A tab bar is read as its current tab, whatever name it is given, so the log tabs and the
// log pane they show are both read as that log: the one name two controls share, on purpose.
class MainWindow;

void name_controls(MainWindow& window);

// The switches (keyboard.h) are radio buttons to assistive technology, with the marks their
// commands set. Qt would present a radio button that does not keep its row exclusive itself
// as a check box. Idempotent; call before the first switch is made.
void install_switch_accessibility();
