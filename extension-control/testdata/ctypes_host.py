#!/usr/bin/python3
"""Loads libcorvanene with ctypes, as a foreign host would, and drives it through its C
functions; prints one JSON object with what each call gave."""
import ctypes
import json
import sys

lib = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
for name in ("CorvaneNEActivate", "CorvaneNEDeactivate", "CorvaneNEStop", "CorvaneNEStatus"):
    getattr(lib, name).restype = ctypes.c_int32
    getattr(lib, name).argtypes = []
lib.CorvaneNEConfigure.restype = ctypes.c_int32
lib.CorvaneNEConfigure.argtypes = [ctypes.c_char_p]
lib.CorvaneNELastError.restype = ctypes.c_char_p
lib.CorvaneNELastError.argtypes = []
lib.CorvaneNEProxyDisconnects.restype = ctypes.c_int64
lib.CorvaneNEProxyDisconnects.argtypes = []

def last():
    e = lib.CorvaneNELastError()
    return None if e is None else e.decode()

out = {"initial_error": last()}
out["activate"] = lib.CorvaneNEActivate()
out["status_activated"] = lib.CorvaneNEStatus()
out["configure"] = lib.CorvaneNEConfigure(json.dumps(
    {"version": 2, "shimPort": 15001, "ports": [443], "dnsProxy": True, "managedHosts": ["*.chat.test"]}).encode())
out["status_running"] = lib.CorvaneNEStatus()
out["bad_version"] = lib.CorvaneNEConfigure(b'{"version":9,"shimPort":1,"ports":[443]}')
out["bad_version_error"] = last()
out["null"] = lib.CorvaneNEConfigure(None)
out["null_error"] = last()
out["teardown"] = lib.CorvaneNEConfigure(b'{"version":2,"shimPort":0}')
out["status_stopped"] = lib.CorvaneNEStatus()
out["disconnects"] = lib.CorvaneNEProxyDisconnects()
out["final_error"] = last()
print(json.dumps(out))
