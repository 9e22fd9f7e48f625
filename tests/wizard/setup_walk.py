#!/usr/bin/python3
"""The setup wizard run for real, from the terms page to the finish page, by keyboard alone.

It runs on an Xvfb display inside its own D-Bus session (xvfb-run and dbus-run-session, from
ctest), against the stand-in emulator: a copy of the wizard is put in a scratch bin folder with
the stand-in beside it as "mirlet", where the wizard looks for the emulator once installed.
Every key goes in through xdotool; everything is read back through the accessibility tree
(AT-SPI), as a screen reader reads it: which control the focus events name, its role and name, the
tab order of each page, the texts of the pages and the message boxes. A screenshot is taken of
every page and message box and checked to show something and to differ from the one before.

The first attempt meets an emulator that crashes, which must end in the failure message and a
log line with the reason; Back and Next then start a second attempt that succeeds. With the
argument "close", the wizard is instead cancelled while the machine is being built.

Environment: SETUP (the wizard) and STANDIN (the stand-in emulator); SHOTS, a folder to keep the
screenshots in (optional).
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import gi
import pyatspi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

SETUP = os.environ["SETUP"]
STANDIN = os.environ["STANDIN"]
SHOTS = os.environ.get("SHOTS")

TERMS = (
    "Mirlet is an emulator of a discontinued notetaker, made by Velmarin. Before it is set up, two things need "
    "saying, and both are conditions of using it.\n\n"
    "This is not a Brontaxe product. It is an independent project. It is not affiliated with Brontaxe, not "
    "endorsed by them, and not supported by them.\n\n"
    "Do not contact Brontaxe about it. They did not make it and cannot support it. Questions about Mirlet belong "
    "with the Mirlet project.\n\n"
    "You also need the machine's firmware, which this software does not include and cannot obtain for you. You "
    "supply your own copy, from a machine you own.\n")

EBOOT_LABEL = "Bootloader file, EBOOT.bin"
NK_LABEL = "Operating system file, NK.bin"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, seconds=20.0):
    """Polls `probe` until it gives something true; fails naming `what` after `seconds`."""
    end = time.monotonic() + seconds
    while True:
        try:
            found = probe()
        except Exception:  # the tree changes under the walk while windows come and go
            found = None
        if found:
            return found
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.1)


def key(*names):
    for name in names:
        subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=True)
        time.sleep(0.15)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "5", text], check=True)
    time.sleep(0.2)


# The accessibility tree.

def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "mirlet_setup":
            return app
    return None


def walk(node, found, keep):
    if node is None:
        return found
    if keep(node):
        found.append(node)
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), found, keep)
    return found


def has(node, state):
    return node.getState().contains(state)


def showing(node):
    return has(node, pyatspi.STATE_SHOWING)


def windows():
    """The application's top-level windows: (role, name, node)."""
    app = application()
    if app is None:
        return []
    result = []
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        if window is not None and showing(window):
            result.append((window.getRoleName(), window.name, window))
    return result


def main_window():
    for role, name, window in windows():
        if role == "frame" and name == "Mirlet Setup":
            return window
    return None


class Focus:
    """Follows the focus through the accessibility events a screen reader hears."""

    def __init__(self):
        self.node = None
        self.count = 0
        self.listener = Atspi.EventListener.new(self.on_event)
        self.listener.register("object:state-changed:focused")

    def on_event(self, event):
        if event.detail1:
            self.node = event.source
            self.count += 1

    def pump(self):
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)


FOCUS = None


def as_heard(node):
    """(role, name) of a focused control. A choice takes the focus on a button inside it; what
    counts is the choice, and the button must carry its name."""
    role, name = node.getRoleName(), node.name
    if role == "toggle button":
        parent = node.parent
        for _ in range(3):
            if parent is None:
                break
            if parent.getRoleName() == "combo box" and parent.name == name:
                return ("combo box", name)
            parent = parent.parent
    return (role, name)


def focused():
    """The control the last focus event named, as (role, name)."""
    FOCUS.pump()
    return as_heard(FOCUS.node) if FOCUS.node is not None else None


def focused_node():
    FOCUS.pump()
    return FOCUS.node


def press_and_follow(name):
    """Presses a key that moves the focus, and waits for the focus event."""
    FOCUS.pump()
    before = FOCUS.count
    key(name)
    wait_for("the focus to move on " + name, lambda: FOCUS.pump() or FOCUS.count > before, 5)
    time.sleep(0.1)
    return focused()


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def control(role, name, root=None, shown=True):
    found = walk(root or main_window(), [],
                 lambda n: n.getRoleName() == role and n.name == name and (showing(n) or not shown))
    return found[0] if len(found) == 1 else None


def heading_shown(text):
    return control("label", text) is not None


def tab_order():
    """Tabs round the page until the focus comes back to where it started."""
    start = wait_for("a focused control", focused)
    order = [start]
    for _ in range(20):
        now = press_and_follow("Tab")
        if now == start:
            return order
        order.append(now)
    raise Failure("the focus never came back round: %r" % order)


def focus_on(role, name):
    """Tabs to the control, as a user would; fails when Tab never reaches it."""
    for _ in range(12):
        if focused() == (role, name):
            return
        press_and_follow("Tab")
    raise Failure("Tab never reaches %s %r" % (role, name))


# There is no window manager on the test display, so the test gives the keyboard focus to each
# new window as a window manager would, and back to the wizard when the window closes.
MAIN_X = None


def x_windows_titled(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           capture_output=True, text=True)
    return [window for window in found.stdout.split() if window != MAIN_X]


def x_focus(window):
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
    time.sleep(0.2)


def focus_new_window(title):
    windows_now = wait_for("a window titled %r" % title, lambda: x_windows_titled(title), 5)
    x_focus(windows_now[-1])
    return windows_now[-1]


def message_box(title, kind="Information"):
    """The message box now shown: (its X window, all its label texts joined). GTK names a message
    box after its kind (Information, Warning, Question, Error); its title is the X window's."""
    def probe():
        for role, name, window in windows():
            if role == "alert":
                check(name == kind, "a message box of kind %r, expected %r" % (name, kind))
                labels = walk(window, [], lambda n: n.getRoleName() == "label" and n.name)
                return window, "\n\n".join(label.name for label in labels)
        return None
    box, text = wait_for("a message box titled %r" % title, probe)
    return focus_new_window(title), text


def no_message_box():
    wait_for("the message box to close", lambda: all(role == "frame" for role, _, _ in windows()))
    x_focus(MAIN_X)


def enabled(node):
    return has(node, pyatspi.STATE_SENSITIVE) and has(node, pyatspi.STATE_ENABLED)


# Screenshots, window by window through xwd (on this display a dialog is not in a capture of the
# whole screen, only in one of its own window), kept as PNG and checked.

class Screens:
    def __init__(self, folder):
        self.folder = folder
        self.last = None
        self.count = 0

    def take(self, name, x_window=None):
        """Takes the X window (the wizard's by default), which must show something and differ from
        the shot before. A window just mapped may not be drawn yet: it gets a few seconds."""
        for _ in range(10):
            time.sleep(0.5)
            if self.grab(name, x_window or MAIN_X, final=False):
                break
        self.grab(name, x_window or MAIN_X, final=True)

    def grab(self, name, x_window, final):
        raw = subprocess.run(["xwd", "-id", x_window, "-silent"], check=True, capture_output=True).stdout
        header_size, _, _, depth, width, height = struct.unpack(">6I", raw[:24])
        bits_per_pixel, bytes_per_line = struct.unpack(">2I", raw[44:52])
        colours = struct.unpack(">I", raw[76:80])[0]
        step = bits_per_pixel // 8  # packed 24-bit or padded 32-bit pixels, lines padded apart
        check(depth == 24 and step in (3, 4), "a window of depth %d, %d bits a pixel" % (depth, bits_per_pixel))
        pixels = raw[header_size + 12 * colours:]
        rows = [pixels[y * bytes_per_line:y * bytes_per_line + step * width] for y in range(height)]
        distinct = len(set(rows[y][x:x + 3] for y in range(0, height, 2) for x in range(0, step * width, 2 * step)))
        if not final:
            return distinct >= 8
        self.count += 1
        png = os.path.join(self.folder, "%02d-%s.png" % (self.count, name))
        with open(png, "wb") as out:
            out.write(to_png(rows, width, height, step))
        check(distinct >= 8, "the window in screenshot %s is nearly blank (%d colours)" % (name, distinct))
        check(rows != self.last, "the screenshot %s shows the same as the one before it" % name)
        self.last = rows
        print("screenshot", png, "(%dx%d, %d colours sampled)" % (width, height, distinct))


def to_png(rows, width, height, step):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    lines = bytearray()
    for row in rows:
        lines.append(0)
        for x in range(0, step * width, step):  # blue, green, red in the low bytes
            lines += bytes((row[x + 2], row[x + 1], row[x]))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">2I5B", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(lines), 6)) + chunk(b"IEND", b""))


# The walk.

WIZARD_BUTTONS = ("< Back", "Next >", "Finish", "Cancel")


def check_layout(page):
    """The page's controls sit above the wizard's row of buttons, none under it."""
    def box(node):
        extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return extents.y, extents.y + extents.height
    buttons = walk(main_window(), [], lambda n: n.getRoleName() == "push button" and n.name in WIZARD_BUTTONS
                   and showing(n))
    controls = walk(main_window(), [], lambda n: showing(n) and n.getRoleName() in
                    ("label", "scroll pane", "text", "check box", "combo box", "progress bar", "push button")
                    and n.name not in WIZARD_BUTTONS)
    check(buttons and controls, "%s page: nothing to lay out" % page)
    row_top = min(box(b)[0] for b in buttons)
    lowest = max(controls, key=lambda n: box(n)[1])
    check(box(lowest)[1] <= row_top, "%s page: %s %r reaches down to %d, over the buttons at %d" %
          (page, lowest.getRoleName(), lowest.name, box(lowest)[1], row_top))


def expect_order(page, expected):
    check_layout(page)
    order = tab_order()
    check(order == expected, "%s page: tab order %r, expected %r" % (page, order, expected))
    print(page, "page tab order:", order)


def chosen_size():
    """The entry the drive size choice shows, through the choice's selection."""
    selection = control("combo box", "Size of the drive for moving files").querySelection()
    if selection.nSelectedChildren != 1:
        return None
    return selection.getSelectedChild(0).name


def log_text():
    # Read from the page it is on, whether or not that page is the one shown.
    return text_of(control("text", "Setup status, read only", shown=False))


def answer_unrecognised(firmware_names, go_on, shots=None):
    box, text = message_box("Mirlet Setup: unrecognised firmware", "Warning")
    if shots:
        shots.take("unrecognised-firmware", box)
    check(text.startswith("These firmware files are not the build Mirlet was tested against."), text)
    for name in firmware_names:
        check(name + ":\n    this file:  " in text, "the warning does not name %s: %s" % (name, text))
    check(text.endswith("Do you want to go on?"), text)
    # No is the default: a stray Enter does not go on with unknown firmware.
    wait_for("the focus on No in the warning, not %r" % (focused(),), lambda: focused() == ("push button", "No"), 5)
    if go_on:
        for _ in range(4):
            if focused() == ("push button", "Yes"):
                break
            press_and_follow("Tab")
        check(focused() == ("push button", "Yes"), "Tab does not reach Yes: %r" % (focused(),))
    key("Return")
    no_message_box()


def run(work, scenario):
    shots = Screens(SHOTS or work)
    bin_folder = os.path.join(work, "bin")
    os.makedirs(bin_folder)
    setup = os.path.join(bin_folder, "mirlet_setup")
    shutil.copy(SETUP, setup)
    shutil.copy(STANDIN, os.path.join(bin_folder, "mirlet"))
    profile = os.path.join(work, "profile")
    home = os.path.join(work, "machine home")  # named by --home, with a space in it
    firmware = os.path.join(work, "my firmware")
    for folder in (profile, home, firmware):
        os.makedirs(folder)
    eboot = os.path.join(firmware, "EBOOT.bin")
    nk = os.path.join(firmware, "NK.bin")
    with open(eboot, "wb") as f:
        f.write(b"not the tested bootloader")
    with open(nk, "wb") as f:
        f.write(b"not the tested kernel")
    with open(os.path.join(home, "fake.conf"), "w") as f:
        if scenario == "walk":
            f.write("speak 2\ncrash_after 1\n")  # the first attempt crashes right after its chime
        else:
            f.write("speak 0\n")  # a machine that boots for ever without a word

    environment = dict(os.environ, HOME=profile)
    environment.pop("USERPROFILE", None)
    # --selftest anywhere ends the program at once with 0: no display is needed for it.
    no_display = {k: v for k, v in environment.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    for arguments in (["--selftest"], ["--home", home, "--selftest"], ["--home", "--selftest"], ["x", "--selftest"]):
        check(subprocess.run([setup] + arguments, env=no_display, timeout=20).returncode == 0,
              "%r did not exit with 0" % arguments)
    out = open(os.path.join(work, "wizard.out"), "wb")
    wizard = subprocess.Popen([setup, "--home", home], env=environment, stdout=out, stderr=subprocess.STDOUT)
    try:
        if scenario == "walk":
            walk_the_pages(wizard, shots, home, profile, eboot, nk)
        else:
            close_during_provisioning(wizard, home, eboot, nk)
    except Failure:
        try:
            print("windows then:", [(role, name) for role, name, _ in windows()], "focus:", focused())
        except Exception as error:  # the wizard may be gone
            print("the accessibility tree could not be read:", error)
        raise
    finally:
        if wizard.poll() is None:
            wizard.kill()
            wizard.wait()
        # A stand-in left running by a failed walk stops when it sees its stop file.
        open(os.path.join(home, "provision.status.stop"), "w").close()
        time.sleep(0.2)
        out.close()
        with open(os.path.join(work, "wizard.out"), "rb") as f:
            sys.stdout.write(f.read().decode(errors="replace"))
    return shots.count


def wizard_up():
    global MAIN_X
    wait_for("the wizard window", main_window, 30)
    MAIN_X = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Mirlet Setup$"],
                            capture_output=True, text=True, timeout=20).stdout.split()[0]
    x_focus(MAIN_X)


def close_during_provisioning(wizard, home, eboot, nk):
    """Cancel while the machine is being built ends the program at once, with status 0, and the
    emulator is asked to stop rather than left running."""
    wizard_up()
    wait_for("the terms page", lambda: heading_shown("Before you start"))
    focus_on("check box", "I understand and agree")
    key("space", "Return")
    wait_for("the firmware page", lambda: heading_shown("Your firmware"))
    focus_on("text", EBOOT_LABEL)
    type_text(eboot)
    focus_on("text", NK_LABEL)
    type_text(nk)
    key("Return")
    answer_unrecognised(["bootloader (EBOOT.bin)", "operating system (NK.bin)"], go_on=True)
    wait_for("the machine starting", lambda: "Starting the machine for the first time" in log_text(), 30)
    focus_on("push button", "Cancel")
    key("Return")
    check(wizard.wait(timeout=15) == 0, "the wizard did not end with status 0 when closed during provisioning")
    wait_for("the emulator to stop", lambda: os.path.exists(os.path.join(home, "fake.log")) and
             "stopped" in open(os.path.join(home, "fake.log")).read().split("\n"), 15)
    check(not os.path.exists(os.path.join(home, "Mirlet.ini")), "a settings file after a cancelled set-up")


def walk_the_pages(wizard, shots, home, profile, eboot, nk):
    wizard_up()
    wait_for("the terms page", lambda: heading_shown("Before you start"))

    # Terms.
    check(text_of(control("text", "Terms, read only")) == TERMS, "the terms text differs")
    check(control("check box", "I understand and agree") is not None, "no agree check box")
    expect_order("terms", [("text", "Terms, read only"), ("check box", "I understand and agree"),
                           ("push button", "Next >"), ("push button", "Cancel")])
    shots.take("terms")
    key("Return")
    box, text = message_box("Mirlet Setup")
    check(text == "Please agree to the terms before continuing.", text)
    shots.take("agree-message", box)
    key("Return")
    no_message_box()
    check(heading_shown("Before you start"), "the agree message did not keep the terms page")
    focus_on("check box", "I understand and agree")
    key("space")
    check(has(control("check box", "I understand and agree"), pyatspi.STATE_CHECKED), "Space did not tick")
    key("Return")

    # Firmware.
    wait_for("the firmware page", lambda: heading_shown("Your firmware"))
    page_text = ("Mirlet needs the bootloader and the operating system from a machine you own.\n"
                 "They are not included and cannot be downloaded.")
    check(control("label", page_text) is not None, "the firmware page text differs")
    for caption in (EBOOT_LABEL + ":", NK_LABEL + ":", "Size of the drive for moving files:"):
        check(control("label", caption) is not None, "no caption " + caption)
    size = control("combo box", "Size of the drive for moving files")
    check(size is not None, "no drive size choice")
    sizes = [item.name for item in walk(size, [], lambda n: n.getRoleName() == "menu item")]
    check(sizes == ["64 MB", "256 MB", "1 GB", "4 GB", "16 GB"], "drive sizes %r" % sizes)
    check(chosen_size() == "256 MB", "the drive size starts at %r" % chosen_size())
    expect_order("firmware", [("text", EBOOT_LABEL), ("push button", "Browse for " + EBOOT_LABEL),
                              ("text", NK_LABEL), ("push button", "Browse for " + NK_LABEL),
                              ("combo box", "Size of the drive for moving files"),
                              ("push button", "< Back"), ("push button", "Next >"), ("push button", "Cancel")])
    time.sleep(1)
    shots.take("firmware")

    key("Return")
    box, text = message_box("Mirlet Setup")
    check(text == "Please choose the %s." % EBOOT_LABEL, text)
    shots.take("choose-message", box)
    key("Return")
    no_message_box()
    # Spaces either side of a typed path are trimmed before it is checked and used.
    focus_on("text", EBOOT_LABEL)
    type_text("  " + eboot + "  ")
    focus_on("text", NK_LABEL)
    missing = os.path.join(os.path.dirname(nk), "gone", "NK.bin")
    type_text(missing)
    key("Return")
    box, text = message_box("Mirlet Setup")
    check(text == "The %s was not found at %s." % (NK_LABEL, missing), text)
    shots.take("not-found-message", box)
    key("Return")
    no_message_box()

    # The kernel chosen through its Browse button and the file dialog, keyboard only: the path
    # lands in the field and the focus with it.
    focus_on("text", NK_LABEL)
    key("ctrl+a", "BackSpace")
    focus_on("push button", "Browse for " + NK_LABEL)
    key("space")
    wait_for("the file dialog", lambda: [w for r, n, w in windows() if n == "Choose the operating system, NK.bin"])
    shots.take("file-dialog", focus_new_window("Choose the operating system, NK.bin"))
    key("ctrl+l")
    type_text(nk)
    key("Return")
    wait_for("the file dialog to close", lambda: not [n for r, n, w in windows() if n.startswith("Choose")])
    x_focus(MAIN_X)
    wait_for("the focus back in the kernel field", lambda: focused() == ("text", NK_LABEL))
    check(text_of(focused_node()) == nk, "the file dialog put %r in the field" % text_of(focused_node()))

    # 1 GB for the drive, with the arrow keys.
    focus_on("combo box", "Size of the drive for moving files")
    key("Down")
    wait_for("1 GB chosen", lambda: chosen_size() == "1 GB", 5)

    # Not the tested build: No (the default) stays, and the same files ask again. (Enter on the
    # choice would open its list, so Next is pressed from its own button.)
    focus_on("push button", "Next >")
    key("Return")
    answer_unrecognised(["bootloader (EBOOT.bin)", "operating system (NK.bin)"], go_on=False, shots=shots)
    check(heading_shown("Your firmware"), "No did not keep the firmware page")
    key("Return")
    answer_unrecognised(["bootloader (EBOOT.bin)", "operating system (NK.bin)"], go_on=True)

    # Provisioning, first attempt: the emulator crashes.
    wait_for("the provisioning page", lambda: heading_shown("Setting up your machine"))
    check(control("label", "This takes a few minutes. The machine is starting for the first time and\n"
                           "answering its own setup questions.") is not None, "the provisioning page text differs")
    check(control("label", "Status:") is not None, "no Status caption")
    check(control("progress bar", "Setup progress") is not None, "no progress bar named Setup progress")
    check(not enabled(control("push button", "Next >")), "Next is enabled while the machine is built")
    box, text = message_box("Mirlet Setup", "Error")
    expected = ("Setting up the machine did not finish.\n\nthe machine stopped before it had finished\n\n"
                "Nothing outside %s was changed. You can close this and try again." % home)
    check(text == expected, "failure message %r" % text)
    shots.take("failure-message", box)
    key("Return")
    no_message_box()
    log = log_text()
    check(log.startswith("2%  Preparing\n"), "log %r" % log)
    check(log.endswith("0%  Setup did not finish\nthe machine stopped before it had finished\n"), "log %r" % log)
    check(not enabled(control("push button", "Next >")), "Next is enabled after a failure")
    check(control("progress bar", "Setup progress").queryValue().currentValue == 0, "the bar is not back at 0")
    expect_order("provisioning", [("text", "Setup status, read only"), ("push button", "< Back"),
                                  ("push button", "Cancel")])
    shots.take("failed")

    # Back to the firmware page and forward again: a new attempt, this time with a machine that
    # asks one question after its chime.
    with open(os.path.join(home, "fake.conf"), "w") as f:
        f.write("speak 2\n")
    focus_on("push button", "< Back")
    key("Return")
    wait_for("the firmware page again", lambda: heading_shown("Your firmware"))
    key("Return")
    answer_unrecognised(["bootloader (EBOOT.bin)", "operating system (NK.bin)"], go_on=True)
    wait_for("the second attempt", lambda: "Answering it, 2 of 10" in log_text(), 60)
    shots.take("provisioning")

    # One quiet minute after the last answer, the machine is stopped and the finish page shown.
    wait_for("the finish page", lambda: heading_shown("Ready"), 150)
    log = log_text()
    for line in ("2%  Preparing\n",
                 "35%  The machine started up and played its chime (1.0 seconds). Answering it, 1 of 10\n",
                 "40%  The machine asked a question (1.0 seconds). Answering it, 2 of 10\n",
                 "45%  The machine asked a question (1.0 seconds). Answering it, 3 of 10\n",
                 "100%  Ready\n"):
        check(line in log, "the log has no line %r: %r" % (line, log))
    # A message reported again and again while the machine is quiet is logged once.
    for line in ("45%  The machine asked a question (1.0 seconds). Answering it, 3 of 10\n", "100%  Ready\n"):
        check(log.count(line) == 1, "%r logged %d times: %r" % (line, log.count(line), log))
    bar = control("progress bar", "Setup progress", shown=False).queryValue()
    check(bar.maximumValue > 0 and bar.currentValue == bar.maximumValue, "the bar ends at %r of %r" %
          (bar.currentValue, bar.maximumValue))
    ready = ("The machine is ready.\n\nIts files are in %s. Nothing else needs setting up: start Mirlet and it "
             "will boot to the main menu.\n\nThe machine answered its own first-run questions with the default "
             "answers. Any of them can be changed on the machine itself, in the options menu." % home)
    check(text_of(control("text", "Result, read only")) == ready, "the ready text differs")
    expect_order("finish", [("text", "Result, read only"), ("push button", "< Back"),
                            ("push button", "Finish"), ("push button", "Cancel")])
    shots.take("finish")
    focus_on("push button", "Finish")
    key("Return")
    check(wizard.wait(timeout=20) == 0, "the wizard did not exit with status 0")

    # What the machine and the wizard left behind.
    with open(os.path.join(home, "Mirlet.ini")) as f:
        settings = f.read()
    check(settings.endswith("\nusb_disk_mb = 1024\n"), "settings end %r" % settings[-40:])
    check(os.path.isdir(os.path.join(profile, "Documents", "Mirlet USB Drive")), "no transfer folder")
    check(not os.path.exists(os.path.join(profile, ".Mirlet")), "a machine home made beside the one named")
    with open(os.path.join(home, "fake.log")) as f:
        lines = f.read().splitlines()
    second = lines[max(i for i, line in enumerate(lines) if line.startswith("args ")):]
    check(second[0] == "args %s --flash --nk %s --provision %s/QuenrixSystemDisk.img --sd-card %s/FlashDisk.img "
                       "--serial-eeprom %s/onewire.img --cpu-mhz 63 --mute --keys-from %s/keys.txt --utterances "
                       "%s/speech --utterance-gap 2.5 --status %s/provision.status" %
          (eboot, nk, home, home, home, home, home, home), "emulator command line %r" % second[0])
    check(second.count("enter") == 2 and second[-1] == "stopped", "the emulator saw %r" % second)


def main():
    global FOCUS
    scenario = sys.argv[1] if len(sys.argv) > 1 else "walk"
    check(scenario in ("walk", "close"), "usage: setup_walk.py [walk | close]")
    FOCUS = Focus()
    work = tempfile.mkdtemp(prefix="mirlet-setup-walk-")
    try:
        shots = run(work, scenario)
    except Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if scenario == "walk":
        print("ok: terms to finish by keyboard, %d screenshots" % shots)
    else:
        print("ok: closed during provisioning, the program ended and the emulator stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
