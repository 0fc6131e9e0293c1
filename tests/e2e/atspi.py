#!/usr/bin/python3
"""What a screen reader gets from the running program over AT-SPI.

    atspi.py tree            every object of the program's windows, one a line:
                             depth, role, name, actions and states, tab-separated
    atspi.py press NAME      runs the Press action of the push button named NAME
    atspi.py watch SECONDS   prints the role and new name of every object whose name
                             changes, for that long
    atspi.py focus SECONDS   prints the role and name of every object that takes the
                             focus, for that long
    atspi.py hear SECONDS    prints every announcement the program makes, a line each:
                             the role of the object it comes from, its politeness and
                             its text, tab-separated, for that long

The program is found by its application name, org.sveltor.sveltor; it is waited for
for up to 20 seconds.
"""
import sys
import time

import pyatspi
from gi.repository import GLib

APP = "org.sveltor.sveltor"


def find_app():
    for _ in range(200):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name == APP and app.childCount > 0:
                return app
        time.sleep(0.1)
    sys.exit("no application " + APP + " on the accessibility bus")


def actions(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def walk(node, depth, out):
    states = node.getState()
    shown = [pyatspi.stateToString(s)
             for s in (pyatspi.STATE_ENABLED, pyatspi.STATE_FOCUSED, pyatspi.STATE_SHOWING)
             if states.contains(s)]
    out.append("\t".join([str(depth), node.getRoleName(), node.name, ",".join(actions(node)),
                          ",".join(shown)]))
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1, out)


def tree():
    out = []
    walk(find_app(), 0, out)
    print("\n".join(out))


def press(name):
    def named(node):
        return node.getRoleName() == "push button" and node.name == name
    button = pyatspi.findDescendant(find_app(), named)
    if button is None:
        sys.exit("no push button " + name)
    action = button.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "Press":
            action.doAction(i)
            return
    sys.exit(name + " has no Press action")


def watch(seconds):
    find_app()

    def changed(event):
        print(event.source.getRoleName() + "\t" + event.source.name, flush=True)

    listen(changed, "object:property-change:accessible-name", seconds)


def hear(seconds):
    find_app()

    def announced(event):
        print("\t".join([event.source.getRoleName(), str(event.detail1), str(event.any_data)]),
              flush=True)

    listen(announced, "object:announcement", seconds)


def focus(seconds):
    find_app()

    def focused(event):
        if event.detail1 == 1:
            print(event.source.getRoleName() + "\t" + event.source.name, flush=True)

    listen(focused, "object:state-changed:focused", seconds)


def listen(callback, kind, seconds):
    pyatspi.Registry.registerEventListener(callback, kind)
    GLib.timeout_add(int(seconds * 1000), pyatspi.Registry.stop)
    print("watching", flush=True)
    pyatspi.Registry.start()


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "tree":
        tree()
    elif command == "press" and len(sys.argv) == 3:
        press(sys.argv[2])
    elif command == "watch" and len(sys.argv) == 3:
        watch(float(sys.argv[2]))
    elif command == "focus" and len(sys.argv) == 3:
        focus(float(sys.argv[2]))
    elif command == "hear" and len(sys.argv) == 3:
        hear(float(sys.argv[2]))
    else:
        sys.exit(__doc__)
