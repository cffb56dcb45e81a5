#pragma once

class QSize;
class QWidget;

// What every top-level window of the application shares with the desktop around it.
namespace CorvaneDrive::TopLevelWindow {

// Screen readers announce a window by its role. The toolkit gives a window made from a plain
// widget the role of a filler; from this call on, such a window reports "frame" (or "dialog"
// when it is made as a dialog), as the toolkit's own dialogs and main windows do; and a closed
// drop-down list shows none of its choices (see DropDownAccessible). Needs the application
// object; later calls do nothing.
void announceRoles();

// From this call on, Return and Enter press the focused button, as Space does, in every window;
// with the focus anywhere else (a field, a check box, a radio button, a list) they press the
// window's default button (QPushButton::isDefault) while it shows, unless the focused control
// uses them itself (a multi-line field). Needs the application object; later calls do nothing.
void pressButtonsWithReturn();

// Escape, Ctrl+W and the desktop's own close keys close the window, as they close a dialog.
void closeWithKeyboard(QWidget *window);

// Once a modal dialog over `window` has closed, makes the window the application's active one
// again with `control` focused. The toolkit can miss the window manager handing the window back
// (a dialog closed while a pop-up of its own was up, such as its field's completions): the window
// then holds the desktop's focus with no focused control, so keys and screen readers find
// nothing. Waits for the window manager while it has not yet handed it back, and asks for the
// focus again when the window manager gives it to the window a modal `window` blocks; gives up
// once another window has the focus, or the window hides.
void takeFocusBack(QWidget *window, QWidget *control);

// Moves `window` so that its frame sits in the middle of the screen the pointer is on (else the
// primary screen), for a window opening for the first time.
void centre(QWidget *window);

// Gives `window` the fixed `size`; once the window system shows it, it keeps the middle of its
// frame where it was, so a window that changes its face shrinks or grows about its middle (and a
// sheet centred over it stays where it was) rather than towards its top-left corner.
void setFixedSizeAboutCentre(QWidget *window, const QSize &size);

// Moves a `window` that reaches past the available area of its screen (below the panels' edge,
// say, after it grew) back inside it, its title bar first where it cannot fit whole. Only a window
// the window system already shows is moved: one still opening goes where it opens.
void keepInside(QWidget *window);

// From now on `window` is `width` wide (wider where its content needs more at the desktop's
// font) and as tall as its layout needs at that width: wrapped texts take their full height, a
// line shown or hidden moves what lies below it, and a window that grows stays inside its screen
// (once shown: a window opening opens where it would have at that size).
void fitToContent(QWidget *window, int width);
// Fits a window given fitToContent again at once, for a caller that has just changed its content.
void refit(QWidget *window);
// Centres a window given fitToContent again once the window system shows it at the next size its
// content gives it: for a window that opens with a small stand-in ("Opening…") for the face it
// then grows into. Only while it stands where it was centred: one the person moved stays put.
void centreAtNextSize(QWidget *window);

} // namespace CorvaneDrive::TopLevelWindow
