"""Types each key of ROWS into xterm and into the Qt probe under one X
display and writes what each gave as tests/data/xterm_keys.tsv.

Run by record_xterm_keys.sh, which starts the display and the programs:
    record.py XTERM_WINDOW XTERM_TTY XTERM_OUTPUT PROBE_WINDOW PROBE_OUTPUT TSV
"""

import subprocess
import sys
import time

# Typed after every row; its bytes ("!#!") and its three Qt events split the
# recordings into rows. No row sends them.
MARKER_KEYS = ["exclam", "numbersign", "exclam"]
MARKER_BYTES = b"!#!"
MARKER_EVENT = ("Key_Exclam", "Key_NumberSign", "Key_Exclam")

MODE_BYTES = {
    "normal": b"\x1b[?1l\x1b>",
    "app_cursor": b"\x1b[?1h\x1b>",
    "app_keypad": b"\x1b[?1l\x1b=",
}

# (row name, xdotool key, mode, NumLock on, keyboard layout). Keypad keys are
# typed by their NumLock-off keysym (KP_End, not KP_1) with NumLock set
# beforehand: xdotool presses Num_Lock itself to reach KP_1, which toggles the
# lock. The layout "us_kp_digits" is the US layout with a keypad whose keys
# give only their digits (KP_1), NumLock or not.
ROWS = []


def row(name, key, mode="normal", numlock=False, layout="us"):
    ROWS.append((name, key, mode, numlock, layout))


def modified(name, key, combos, mode="normal", numlock=False):
    for combo in combos:
        prefix = combo.replace("+", "_") + "_" if combo else ""
        row(prefix + name, (combo + "+" if combo else "") + key, mode, numlock)


# Text, and Alt as an ESC prefix. The keysyms the layout lacks (U4E2D is 中)
# are put on spare keys; AltGr is ISO_Level3_Shift on the German layout.
for name, key in [("a", "a"), ("shift_a", "shift+a"), ("1", "1"), ("space", "space"),
                  ("shift_space", "shift+space"), ("period", "period"),
                  ("alt_a", "alt+a"), ("alt_shift_a", "alt+shift+a"), ("alt_1", "alt+1"),
                  ("alt_space", "alt+space"), ("alt_period", "alt+period"),
                  ("ctrl_alt_a", "ctrl+alt+a"), ("ctrl_alt_slash", "ctrl+alt+slash"),
                  ("cjk", "U4E2D"), ("alt_cjk", "alt+U4E2D"), ("e_acute", "eacute")]:
    row(name, key)
for name, key in [("altgr_q_de", "ISO_Level3_Shift+q"), ("altgr_e_de", "ISO_Level3_Shift+e"),
                  ("altgr_7_de", "ISO_Level3_Shift+7"), ("udiaeresis_de", "udiaeresis"),
                  ("ctrl_udiaeresis_de", "ctrl+udiaeresis"), ("alt_udiaeresis_de", "alt+udiaeresis"),
                  ("ctrl_altgr_q_de", "ctrl+ISO_Level3_Shift+q")]:
    row(name, key, layout="de")

# Ctrl with letters, digits and punctuation.
for key in ["a", "c", "z", "shift+a", "space", "shift+space", "at", "2", "3", "4", "5",
            "6", "7", "8", "1", "9", "0", "slash", "underscore", "minus", "asciicircum",
            "bracketleft", "bracketright", "backslash", "question", "grave", "asciitilde",
            "braceleft", "braceright", "bar", "period", "comma", "semicolon", "apostrophe",
            "equal", "plus"]:
    row("ctrl_" + key.replace("+", "_"), "ctrl+" + key)

# Editing keys.
modified("backspace", "BackSpace", ["", "shift", "ctrl", "alt", "ctrl+shift", "ctrl+alt"])
modified("return", "Return", ["", "shift", "ctrl", "alt", "ctrl+shift"])
modified("tab", "Tab", ["", "shift", "ctrl", "alt", "ctrl+shift", "shift+alt"])
modified("escape", "Escape", ["", "shift", "ctrl", "alt"])
row("linefeed", "Linefeed")

# Cursor keys, Home and End: ESC [ x, ESC O x in application cursor mode,
# ESC [ 1 ; m x with modifiers.
for key in ["Up", "Down", "Right", "Left", "Home", "End"]:
    name = key.lower()
    modified(name, key, ["", "shift", "ctrl", "alt"])
    row(name + "_app_cursor", key, "app_cursor")
modified("up", "Up", ["ctrl+shift", "shift+alt", "ctrl+alt", "ctrl+shift+alt"])
modified("up_app_cursor", "Up", ["shift", "ctrl"], "app_cursor")
modified("home_app_cursor", "Home", ["ctrl"], "app_cursor")
row("up_app_keypad", "Up", "app_keypad")

# Insert, Delete, Page Up and Page Down.
for key in ["Insert", "Delete", "Prior", "Next"]:
    modified(key.lower(), key, ["", "shift", "ctrl", "alt", "ctrl+shift"])
row("delete_app_keypad", "Delete", "app_keypad")

# Function keys.
for number in range(1, 13):
    modified("f%d" % number, "F%d" % number, ["", "shift", "ctrl", "alt", "ctrl+shift"])
row("f1_app_cursor", "F1", "app_cursor")
for number in list(range(13, 25)) + [35]:
    row("f%d" % number, "F%d" % number)
row("shift_f13", "shift+F13")
modified("menu", "Menu", ["", "shift", "ctrl", "alt"])
row("pause", "Pause")
row("print", "Print")

# The keypad with NumLock on and off, in both keypad modes, and its cursor
# keys in application cursor mode.
KEYPAD = [("0", "KP_Insert"), ("1", "KP_End"), ("2", "KP_Down"), ("3", "KP_Next"),
          ("4", "KP_Left"), ("5", "KP_Begin"), ("6", "KP_Right"), ("7", "KP_Home"),
          ("8", "KP_Up"), ("9", "KP_Prior"), ("decimal", "KP_Delete"),
          ("divide", "KP_Divide"), ("multiply", "KP_Multiply"),
          ("subtract", "KP_Subtract"), ("add", "KP_Add"), ("enter", "KP_Enter")]
for mode in ["normal", "app_keypad"]:
    suffix = "" if mode == "normal" else "_app_keypad"
    for name, key in KEYPAD:
        row("kp_%s_numlock%s" % (name, suffix), key, mode, True)
    for name, key in KEYPAD:
        off_name = key[3:].lower() if name.isdigit() or name == "decimal" else name
        row("kp_%s%s" % (off_name, suffix), key, mode)
for name, key in [("up", "KP_Up"), ("home", "KP_Home"), ("end", "KP_End"),
                  ("begin", "KP_Begin")]:
    row("kp_%s_app_cursor" % name, key, "app_cursor")
row("kp_enter_app_cursor", "KP_Enter", "app_cursor")
modified("kp_enter", "KP_Enter", ["shift", "ctrl", "alt"])
modified("kp_enter_app_keypad", "KP_Enter", ["ctrl", "alt"], "app_keypad")
modified("kp_up", "KP_Up", ["ctrl", "alt"])
modified("kp_delete", "KP_Delete", ["ctrl"])
modified("kp_1_numlock", "KP_End", ["alt", "ctrl"], "normal", True)
modified("kp_add", "KP_Add", ["ctrl", "alt"])
modified("kp_add_app_keypad", "KP_Add", ["ctrl", "alt"], "app_keypad")
modified("kp_multiply", "KP_Multiply", ["shift"])
modified("kp_add", "KP_Add", ["shift", "ctrl+shift"])
modified("kp_subtract", "KP_Subtract", ["shift"])
# Shift with the keypad's digits: this keymap gives KP_End whether NumLock is
# on or off.
modified("kp_end", "KP_End", ["shift"])
modified("kp_end_numlock_app_keypad", "KP_End", ["shift"], "app_keypad", True)
# A keypad that gives digits with NumLock off.
for mode in ["normal", "app_keypad"]:
    suffix = "" if mode == "normal" else "_app_keypad"
    for name, key in [("0", "KP_0"), ("1", "KP_1"), ("9", "KP_9"), ("decimal", "KP_Decimal")]:
        row("kp_%s_digit_keysym%s" % (name, suffix), key, mode, layout="us_kp_digits")
    for combo in ["shift", "ctrl", "alt"]:
        row("%s_kp_1_digit_keysym%s" % (combo, suffix), combo + "+KP_1", mode,
            layout="us_kp_digits")
modified("kp_subtract_numlock_app_keypad", "KP_Subtract", ["ctrl", "alt"], "app_keypad", True)


def xdotool(*args):
    subprocess.run(["xdotool"] + list(args), check=True)


def numlock_on():
    state = subprocess.run(["xset", "q"], check=True, capture_output=True, text=True).stdout
    return "Num Lock:    on" in state


def add_missing_keysyms():
    """Puts the keysyms the layout lacks (F13, U4E2D) on spare keys.

    xdotool would otherwise map each one for the moment of its press and map it
    away again, and a program that reads the new keymap late sees nothing.
    """
    table = subprocess.run(["xmodmap", "-pke"], check=True, capture_output=True,
                           text=True).stdout
    present, spare = set(), []
    for line in table.splitlines():
        code, _, keysyms = line.partition("=")
        if keysyms.split():
            present.update(keysyms.split())
        elif int(code.split()[1]) > 8:
            spare.append(int(code.split()[1]))
    typed = {key.split("+")[-1] for _, key, _, _, _ in ROWS}
    missing = sorted(typed - present)
    if len(missing) > len(spare):
        sys.exit("no spare keys for %s" % missing)
    for code, keysym in zip(spare, missing):
        subprocess.run(["xmodmap", "-e", "keycode %d = %s" % (code, keysym)], check=True)


def keypad_digits_only():
    table = subprocess.run(["xmodmap", "-pke"], check=True, capture_output=True,
                           text=True).stdout
    for line in table.splitlines():
        code, _, keysyms = line.partition("=")
        keysyms = keysyms.split()
        if len(keysyms) > 1 and keysyms[0].startswith("KP_") and keysyms[1].startswith("KP_"):
            subprocess.run(["xmodmap", "-e", "%s= %s" % (code, keysyms[1])], check=True)


class Keyboard:
    """Sets NumLock and the layout before a row, only when they change."""

    def __init__(self):
        self.layout = None

    def prepare(self, numlock, layout):
        if layout != self.layout:
            subprocess.run(["setxkbmap", layout.split("_")[0]], check=True)
            add_missing_keysyms()
            if layout.endswith("_kp_digits"):
                keypad_digits_only()
            self.layout = layout
            time.sleep(0.5)
        if numlock_on() != numlock:
            xdotool("key", "Num_Lock")
        if numlock_on() != numlock:
            sys.exit("NumLock did not follow")


def type_row(key):
    xdotool("key", key)
    xdotool("key", *MARKER_KEYS)


def wait_for(count_markers, what):
    deadline = time.monotonic() + 10
    while count_markers() < what:
        if time.monotonic() > deadline:
            sys.exit("no marker after %d rows" % what)
        time.sleep(0.02)


def record_xterm(window, tty, output):
    xdotool("windowfocus", "--sync", window)
    keyboard, mode = Keyboard(), None
    with open(tty, "wb", buffering=0) as terminal:
        for index, (name, key, row_mode, numlock, layout) in enumerate(ROWS):
            if row_mode != mode:
                terminal.write(MODE_BYTES[row_mode])
                mode = row_mode
                time.sleep(0.3)
            keyboard.prepare(numlock, layout)
            type_row(key)
            wait_for(lambda: open(output, "rb").read().count(MARKER_BYTES), index + 1)
        terminal.write(MODE_BYTES["normal"])
    recorded = open(output, "rb").read().split(MARKER_BYTES)
    return recorded[: len(ROWS)]


def record_qt(window, output):
    """Returns each row's key presses as (key, modifiers, text, native modifiers)."""
    xdotool("windowfocus", "--sync", window)

    def events():
        lines = open(output).read().splitlines()
        return [tuple(line.split("\t")) for line in lines if line != "ready"]

    def split_rows():
        rows, current, all_events, i = [], [], events(), 0
        while i < len(all_events):
            if tuple(event[0] for event in all_events[i:i + 3]) == MARKER_EVENT:
                rows.append(current)
                current = []
                i += 3
            else:
                current.append(all_events[i])
                i += 1
        return rows

    keyboard = Keyboard()
    for index, (name, key, mode, numlock, layout) in enumerate(ROWS):
        keyboard.prepare(numlock, layout)
        type_row(key)
        wait_for(lambda: len(split_rows()), index + 1)
    keyboard.prepare(False, "us")
    return split_rows()


def main():
    xterm_window, tty, xterm_output, probe_window, probe_output, tsv = sys.argv[1:7]
    names = [name for name, _, _, _, _ in ROWS]
    duplicates = {name for name in names if names.count(name) > 1}
    if duplicates:
        sys.exit("rows named twice: %s" % sorted(duplicates))
    xterm_bytes = record_xterm(xterm_window, tty, xterm_output)
    qt_events = record_qt(probe_window, probe_output)
    with open(tsv, "w") as out:
        out.write("# What xterm sends for each key and what Qt under X11 reports for the\n"
                  "# same key, both recorded under Xvfb by scripts/record_xterm_keys.sh.\n"
                  "# xterm ran with its default resources but metaSendsEscape (true) and\n"
                  "# omitTranslation (its own key actions left out). Rows whose name ends\n"
                  "# in _de were typed on the German layout, rows with digit_keysym in their\n"
                  "# name on a keypad that gives digits with NumLock off. numlock is the\n"
                  "# NumLock state (Qt's nativeModifiers() held Mod2 exactly when it was on).\n"
                  "# Text and bytes are hex, \"-\" when empty.\n")
        out.write("name\txdotool\tqt_key\tqt_modifiers\tqt_text\tmode\tnumlock\tbytes\n")
        for (name, key, mode, numlock, layout), sent, events in zip(ROWS, xterm_bytes,
                                                                     qt_events):
            if len(events) != 1:
                sys.exit("%s: Qt reported %d key presses: %r" % (name, len(events), events))
            qt_key, qt_modifiers, qt_text, native = events[0]
            if bool(int(native, 16) & 0x10) != numlock:
                sys.exit("%s: Qt's native modifiers %s disagree with NumLock" % (name, native))
            out.write("\t".join([name, key, qt_key, qt_modifiers, qt_text or "-", mode,
                                 "on" if numlock else "off", sent.hex() or "-"]) + "\n")


if __name__ == "__main__":
    main()
