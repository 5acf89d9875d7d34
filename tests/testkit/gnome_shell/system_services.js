// The system bus services a GNOME Shell 43 looks for before it offers a lock screen, as small stand-ins
// on the test's private system bus ($DBUS_SYSTEM_BUS_ADDRESS): gdm's display manager (the shell locks
// only where a gdm of 3.5.91 or later answers) and logind with the one active session the shell watches
// (XDG_SESSION_ID=1): its LockedHint, which the shell sets on a lock and the host reads, and its idle
// hint. Run by the test kit with gjs, the shell's own JavaScript engine; prints "ready" once both names
// are owned, and ends with its bus.
const {Gio, GLib} = imports.gi;

const sessionPath = '/org/freedesktop/login1/session/_31';
const loop = new GLib.MainLoop(null, false);

const displayManagerXml = `<node>
  <interface name="org.gnome.DisplayManager.Manager">
    <method name="RegisterSession"><arg type="a{sv}" direction="in"/></method>
    <property name="Version" type="s" access="read"/>
  </interface>
</node>`;

const loginManagerXml = `<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListSessions"><arg type="a(susso)" direction="out"/></method>
    <method name="CanSuspend"><arg type="s" direction="out"/></method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>`;

const loginSessionXml = `<node>
  <interface name="org.freedesktop.login1.Session">
    <method name="SetLockedHint"><arg type="b" direction="in"/></method>
    <method name="SetIdleHint"><arg type="b" direction="in"/></method>
    <signal name="Lock"/>
    <signal name="Unlock"/>
    <property name="Active" type="b" access="read"/>
    <property name="Class" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Remote" type="b" access="read"/>
    <property name="Type" type="s" access="read"/>
    <property name="State" type="s" access="read"/>
    <property name="LockedHint" type="b" access="read"/>
    <property name="IdleHint" type="b" access="read"/>
  </interface>
</node>`;

const loginUserXml = `<node>
  <interface name="org.freedesktop.login1.User">
    <property name="Display" type="(so)" access="read"/>
    <property name="Sessions" type="a(so)" access="read"/>
  </interface>
</node>`;

const displayManager = {
    RegisterSession() {},
    get Version() {
        return '43.0';
    },
};

const loginManager = {
    GetSession() {
        return sessionPath;
    },
    GetSessionByPID() {
        return sessionPath;
    },
    ListSessions() {
        return [['1', 0, 'root', 'seat0', sessionPath]];
    },
    CanSuspend() {
        return 'na';
    },
};

const session = {
    locked: false,
    idle: false,
    SetLockedHint(locked) {
        this.locked = locked;
        print(`LockedHint ${locked}`);
        sessionObject.emit_property_changed('LockedHint', new GLib.Variant('b', locked));
    },
    SetIdleHint(idle) {
        this.idle = idle;
        sessionObject.emit_property_changed('IdleHint', new GLib.Variant('b', idle));
    },
    get Active() {
        return true;
    },
    get Class() {
        return 'user';
    },
    get Id() {
        return '1';
    },
    get Remote() {
        return false;
    },
    get Type() {
        return 'wayland';
    },
    get State() {
        return 'active';
    },
    get LockedHint() {
        return this.locked;
    },
    get IdleHint() {
        return this.idle;
    },
};

const user = {
    get Display() {
        return ['1', sessionPath];
    },
    get Sessions() {
        return [['1', sessionPath]];
    },
};

const bus = Gio.DBus.system;
bus.connect('closed', () => loop.quit());
const sessionObject = Gio.DBusExportedObject.wrapJSObject(loginSessionXml, session);
// Held for the life of the script: an exported object that is collected leaves the bus.
const exported = [
    [displayManagerXml, displayManager, '/org/gnome/DisplayManager/Manager'],
    [loginManagerXml, loginManager, '/org/freedesktop/login1'],
    [loginUserXml, user, '/org/freedesktop/login1/user/self'],
].map(([xml, implementation, path]) => {
    const object = Gio.DBusExportedObject.wrapJSObject(xml, implementation);
    object.export(bus, path);
    return object;
});
sessionObject.export(bus, sessionPath);

let owned = 0;
for (const name of ['org.gnome.DisplayManager', 'org.freedesktop.login1']) {
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, () => {
        if (++owned === 2)
            print('ready');
    }, () => {
        printerr(`${name} could not be owned`);
        loop.quit();
    });
}
loop.run();
