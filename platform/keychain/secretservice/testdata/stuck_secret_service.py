#!/usr/bin/python3
"""A Secret Service for tests, written with python3-dbus, that holds its clients in prompts it
never completes: it owns org.freedesktop.secrets on the session bus with one unlocked default
collection, and

  - answers a search for the attribute service=stuck with one locked item, whose unlock asks
    for a prompt;
  - answers every item or collection creation with a prompt;
  - never emits a prompt's Completed signal, not even when the prompt is dismissed.

Searches for anything else find nothing. Prints "ready" once it owns its name, and one line per
prompt shown or dismissed.
"""
import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BASE = "/org/freedesktop/secrets"
COLLECTION = BASE + "/collection/login"
ITEM = COLLECTION + "/1"
PROMPT = BASE + "/prompt/p1"
PROPS = "org.freedesktop.DBus.Properties"


def say(line):
    print(line, flush=True)


def paths(*p):
    return dbus.Array([dbus.ObjectPath(x) for x in p], signature="o")


class WithProperties(dbus.service.Object):
    def __init__(self, bus, path, props):
        super().__init__(bus, path)
        self.props = props

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props[iface][name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props.get(iface, dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, iface, name, value):
        pass


class Service(WithProperties):
    IFACE = "org.freedesktop.Secret.Service"

    def __init__(self, bus):
        super().__init__(bus, BASE, {self.IFACE: dbus.Dictionary({"Collections": paths(COLLECTION)}, signature="sv")})

    @dbus.service.method(IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("unsupported", name="org.freedesktop.DBus.Error.NotSupported")
        return (dbus.String("", variant_level=1), dbus.ObjectPath(BASE + "/session/1"))

    @dbus.service.method(IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, _name):
        return dbus.ObjectPath(COLLECTION)

    @dbus.service.method(IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        if attributes.get("service") == "stuck":
            return (paths(), paths(ITEM))
        return (paths(), paths())

    @dbus.service.method(IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, _objects):
        return (paths(), dbus.ObjectPath(PROMPT))

    @dbus.service.method(IFACE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, _properties, _alias):
        return (dbus.ObjectPath("/"), dbus.ObjectPath(PROMPT))


class Collection(WithProperties):
    IFACE = "org.freedesktop.Secret.Collection"

    def __init__(self, bus):
        super().__init__(bus, COLLECTION, {self.IFACE: dbus.Dictionary({
            "Items": paths(ITEM), "Label": "login", "Locked": dbus.Boolean(False),
            "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}, signature="sv")})

    @dbus.service.method(IFACE, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, _attributes):
        return paths()

    @dbus.service.method(IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, _properties, _secret, _replace):
        return (dbus.ObjectPath("/"), dbus.ObjectPath(PROMPT))


class Prompt(dbus.service.Object):
    IFACE = "org.freedesktop.Secret.Prompt"

    @dbus.service.method(IFACE, in_signature="s")
    def Prompt(self, _window_id):
        say("prompted")

    @dbus.service.method(IFACE)
    def Dismiss(self):
        say("dismissed")

    @dbus.service.signal(IFACE, signature="bv")
    def Completed(self, dismissed, result):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    objects = [Service(bus), Collection(bus), Prompt(bus, PROMPT)]
    name = dbus.service.BusName("org.freedesktop.secrets", bus)
    say("ready")
    GLib.MainLoop().run()
    del objects, name


if __name__ == "__main__":
    main()
