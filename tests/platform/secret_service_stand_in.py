#!/usr/bin/python3
# A stand-in Secret Service for the reader's tests, on the session bus it is
# started in: one unlocked item, whatever the search, whose secret (argv[2],
# text) it seals under the transfer key of the session a GetSecrets names.
# It logs to argv[1], one line each, "key <session> <hex>" for every key it
# derives (the test then looks for those bytes in its own memory) and
# "closed <session>" for every session closed. With "--forget-first" it
# answers the first GetSecrets as a restarted service would, not knowing the
# session. It prints "ready" once it owns the name.
import os
import sys

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from gi.repository import Gio, GLib

# RFC 2409's second Oakley group, generator 2.
PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF",
    16,
)
ITEM = "/org/freedesktop/secrets/collection/stand_in/1"
INTERFACES = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/>
      <arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/>
      <arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/>
      <arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
</node>
"""

log_path, secret = sys.argv[1], sys.argv[2].encode()
forget_first = "--forget-first" in sys.argv[3:]
node = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
sessions = {}  # path -> (key, registration id)
numbered = 0
get_secrets_calls = 0


def log(line):
    with open(log_path, "a") as out:
        out.write(line + "\n")


def session_call(connection, sender, path, interface, method, parameters, invocation):
    key, registration = sessions.pop(path, (None, 0))
    if registration:
        connection.unregister_object(registration)
    log("closed " + path)
    invocation.return_value(None)


def service_call(connection, sender, path, interface, method, parameters, invocation):
    global numbered, get_secrets_calls
    if method == "OpenSession":
        algorithm, offered = parameters.unpack()
        if algorithm != "dh-ietf1024-sha256-aes128-cbc-pkcs7":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", algorithm)
            return
        private = int.from_bytes(os.urandom(128), "big") % (PRIME - 3) + 2
        public = pow(2, private, PRIME)
        shared = pow(int.from_bytes(bytes(offered), "big"), private, PRIME)
        key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=b"").derive(
            shared.to_bytes(128, "big")
        )
        numbered += 1
        session = "/org/freedesktop/secrets/session/s%d" % numbered
        registration = connection.register_object(
            session, node.interfaces[1], session_call, None, None
        )
        sessions[session] = (key, registration)
        log("key %s %s" % (session, key.hex()))
        output = GLib.Variant("ay", public.to_bytes(128, "big"))
        invocation.return_value(GLib.Variant("(vo)", (output, session)))
    elif method == "SearchItems":
        invocation.return_value(GLib.Variant("(aoao)", ([ITEM], [])))
    elif method == "GetSecrets":
        items, session = parameters.unpack()
        get_secrets_calls += 1
        if session not in sessions or (forget_first and get_secrets_calls == 1):
            invocation.return_dbus_error(
                "org.freedesktop.Secret.Error.NoSession", "The session does not exist"
            )
            return
        key = sessions[session][0]
        iv = os.urandom(16)
        padder = padding.PKCS7(128).padder()
        padded = padder.update(secret) + padder.finalize()
        sealer = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        sealed = sealer.update(padded) + sealer.finalize()
        answer = {
            item: (session, iv, sealed, "text/plain") for item in items if item == ITEM
        }
        invocation.return_value(GLib.Variant("(a{o(oayays)})", (answer,)))


def acquired(connection, name):
    print("ready", flush=True)


def lost(connection, name):
    loop.quit()


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object("/org/freedesktop/secrets", node.interfaces[0], service_call, None, None)
Gio.bus_own_name_on_connection(
    bus, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE, acquired, lost
)
loop = GLib.MainLoop()
loop.run()
