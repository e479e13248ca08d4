#!/usr/bin/python3
"""A TDS 7.4 test double for the SQL Server path of the tests.

It speaks the wire protocol well enough for FreeTDS (the ODBC driver and tsql) to log in, run
the statements this service sends and read the results, and nothing more: it is not a
database. It knows

  - the service's statements: its SET statements, "select * from ForwardMail", the
    parameterised "select * from "ForwardMail"  where Name = @P1" sent through sp_executesql,
    and the catalog call sp_columns the driver makes to learn the type of Name;
  - the test fixture's statements: CREATE/DROP DATABASE, CREATE/DROP TABLE ForwardMail,
    INSERT INTO ForwardMail VALUES (literals, or strings and char(n) joined by +), ..., and
    the count of the other sessions in the database;
  - its own control statements, sent by tests only:
      exec kivtest_fault 'NAME'[, N]  arms a fault for the next N (1) matching events in the
                                   caller's database: drop (the connection closes after the
                                   first row of a select), fail (an error token follows the
                                   first row), hang (the select never answers; an attention
                                   ends it), slow (the select answers after 2 seconds),
                                   silent_login (a login gets no answer)
      exec kivtest_last_parameter  one row: the declaration and TDS type of the last
                                   Name parameter received in the caller's database

Anything else is answered with an error token, so a changed statement fails a test.

Each database holds at most one table, ForwardMail, in memory. The login checks one user name
and password given on the command line.

Encryption as SQL Server does it with TDS 7.4, when the server has a certificate: the
pre-login answer says ENCRYPT_ON to a client that asks for it (ENCRYPT_OFF to one that
supports it without asking: then only the login is encrypted, and ENCRYPT_REQ to one that
does not support it while STATE.require_encryption is set, which then ends the connection);
the TLS handshake travels inside pre-login packets; then the login, and with ENCRYPT_ON
everything after it, travel as TLS records. TLS 1.2, as SQL Server speaks it under TDS 7.4.
Without a certificate the answer is ENCRYPT_NOT_SUP.

  tds_server.py --user U --password-file F [--database D] [--port-file P] [--log L]
                [--certificate CRT --key KEY]

It listens on 127.0.0.1 at a port the OS chooses and writes that port to the port file (or
stdout). SIGTERM stops it.
"""

import argparse
import datetime
import decimal
import os
import re
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import uuid

# ---- protocol constants -----------------------------------------------------------------

PKT_SQL_BATCH, PKT_RPC, PKT_REPLY, PKT_ATTENTION, PKT_LOGIN7, PKT_PRELOGIN = 1, 3, 4, 6, 16, 18
STATUS_EOM = 0x01
ENCRYPT_OFF, ENCRYPT_ON, ENCRYPT_NOT_SUP, ENCRYPT_REQ = 0, 1, 2, 3

TOK_COLMETADATA, TOK_ROW, TOK_NBCROW = 0x81, 0xD1, 0xD2
TOK_ERROR, TOK_INFO, TOK_LOGINACK, TOK_ENVCHANGE = 0xAA, 0xAB, 0xAD, 0xE3
TOK_RETURNSTATUS, TOK_DONE, TOK_DONEPROC, TOK_DONEINPROC = 0x79, 0xFD, 0xFE, 0xFF
DONE_FINAL, DONE_MORE, DONE_ERROR, DONE_COUNT, DONE_ATTN = 0x00, 0x01, 0x02, 0x10, 0x20

TDS74 = 0x74000004
SERVER_NAME = "kivtest"
# Collation of the varchar data: code page 1252, case-insensitive, accent-sensitive.
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
CODEPAGE = "cp1252"

# TDS data types.
INTN, BITN, DECIMALN, NUMERICN, FLTN, MONEYN, DATETIMEN = 0x26, 0x68, 0x6A, 0x6C, 0x6D, 0x6E, 0x6F
DATEN, TIMEN, DATETIME2N, DATETIMEOFFSETN, GUID = 0x28, 0x29, 0x2A, 0x2B, 0x24
BIGVARBIN, BIGVARCHR, BIGBINARY, BIGCHAR, NVARCHAR, NCHAR = 0xA5, 0xA7, 0xAD, 0xAF, 0xE7, 0xEF
TEXT, NTEXT, IMAGE = 0x23, 0x63, 0x22
FIXED_LENGTHS = {0x1F: 0, 0x30: 1, 0x32: 1, 0x34: 2, 0x38: 4, 0x3A: 4, 0x3B: 4, 0x3C: 8,
                 0x3D: 8, 0x3E: 8, 0x7A: 4, 0x7F: 8}
TYPE_NAMES = {INTN: "intn", BITN: "bitn", DECIMALN: "decimaln", NUMERICN: "numericn",
              FLTN: "fltn", MONEYN: "moneyn", DATETIMEN: "datetimen", DATEN: "daten",
              TIMEN: "timen", DATETIME2N: "datetime2n", DATETIMEOFFSETN: "datetimeoffsetn",
              GUID: "guid", BIGVARBIN: "bigvarbinary", BIGVARCHR: "bigvarchar",
              BIGBINARY: "bigbinary", BIGCHAR: "bigchar", NVARCHAR: "nvarchar", NCHAR: "nchar",
              TEXT: "text", NTEXT: "ntext", IMAGE: "image"}

HANG_LIMIT = 60  # seconds a hanging statement waits for the client's attention
SLOW_SECONDS = 2  # how long a slow statement takes
PLP_NULL = 0xFFFFFFFFFFFFFFFF
PLP_CHUNK = 8000


class SqlError(Exception):
    """An error the server reports with an ERROR token."""

    def __init__(self, number, message, severity=16, state=1):
        super().__init__(message)
        self.number, self.message, self.severity, self.state = number, message, severity, state


def ucs2(s):
    return s.encode("utf-16-le")


def b_varchar(s):
    return bytes([len(ucs2(s)) // 2]) + ucs2(s)


def us_varchar(s):
    return struct.pack("<H", len(ucs2(s)) // 2) + ucs2(s)


# ---- column types -----------------------------------------------------------------------

class Column:
    """One column of ForwardMail: its SQL Server type and how its values travel."""

    def __init__(self, name, sql_type):
        self.name = name
        m = re.fullmatch(r"\s*(\w+)\s*(?:\(\s*(\w+)\s*(?:,\s*(\d+)\s*)?\))?\s*", sql_type)
        if not m:
            raise SqlError(2715, "Column, parameter, or variable #1: Cannot find data type %s." % sql_type)
        self.base = m.group(1).lower()
        if self.base == "integer":
            self.base = "int"
        arg, arg2 = m.group(2), m.group(3)
        self.max = arg is not None and arg.lower() == "max"
        self.size = int(arg) if arg and not self.max else None
        self.scale2 = int(arg2) if arg2 else None
        known = {"int", "smallint", "tinyint", "bigint", "bit", "decimal", "numeric", "money",
                 "smallmoney", "real", "float", "date", "time", "datetime", "smalldatetime",
                 "datetime2", "datetimeoffset", "char", "varchar", "nchar", "nvarchar", "text",
                 "ntext", "binary", "varbinary", "image", "uniqueidentifier"}
        if self.base not in known:
            raise SqlError(2715, "Column, parameter, or variable #1: Cannot find data type %s." % self.base)
        if self.base in ("char", "varchar", "nchar", "nvarchar", "binary", "varbinary") and \
                self.size is None and not self.max:
            self.size = 1
        if self.base in ("decimal", "numeric"):
            self.precision = self.size or 18
            self.scale = self.scale2 or 0
        if self.base in ("time", "datetime2", "datetimeoffset"):
            self.scale = 7 if self.size is None else self.size

    @property
    def plp(self):
        return self.max

    # The sp_columns DATA_TYPE (ODBC 3 codes) and TYPE_NAME of the column.
    def odbc_type(self):
        return {"int": (4, "int"), "smallint": (5, "smallint"), "tinyint": (-6, "tinyint"),
                "bigint": (-5, "bigint"), "bit": (-7, "bit"), "decimal": (3, "decimal"),
                "numeric": (2, "numeric"), "money": (3, "money"), "smallmoney": (3, "smallmoney"),
                "real": (7, "real"), "float": (6, "float"), "date": (-9, "date"),
                "time": (-9, "time"), "datetime": (11, "datetime"),
                "smalldatetime": (11, "smalldatetime"), "datetime2": (-9, "datetime2"),
                "datetimeoffset": (-9, "datetimeoffset"), "char": (1, "char"),
                "varchar": (-1 if self.max else 12, "varchar"), "nchar": (-8, "nchar"),
                "nvarchar": (-10 if self.max else -9, "nvarchar"), "text": (-1, "text"),
                "ntext": (-10, "ntext"), "binary": (-2, "binary"),
                "varbinary": (-4 if self.max else -3, "varbinary"), "image": (-4, "image"),
                "uniqueidentifier": (-11, "uniqueidentifier")}[self.base]

    def type_info(self):
        b = self.base
        if b in ("int", "smallint", "tinyint", "bigint"):
            return bytes([INTN, {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8}[b]])
        if b == "bit":
            return bytes([BITN, 1])
        if b in ("decimal", "numeric"):
            return bytes([DECIMALN if b == "decimal" else NUMERICN, decimal_length(self.precision),
                          self.precision, self.scale])
        if b in ("money", "smallmoney"):
            return bytes([MONEYN, 8 if b == "money" else 4])
        if b in ("real", "float"):
            return bytes([FLTN, 4 if b == "real" else 8])
        if b in ("datetime", "smalldatetime"):
            return bytes([DATETIMEN, 8 if b == "datetime" else 4])
        if b == "date":
            return bytes([DATEN])
        if b in ("time", "datetime2", "datetimeoffset"):
            return bytes([{"time": TIMEN, "datetime2": DATETIME2N, "datetimeoffset": DATETIMEOFFSETN}[b],
                          self.scale])
        if b == "uniqueidentifier":
            return bytes([GUID, 16])
        if b in ("char", "varchar", "nchar", "nvarchar", "binary", "varbinary"):
            code = {"char": BIGCHAR, "varchar": BIGVARCHR, "nchar": NCHAR, "nvarchar": NVARCHAR,
                    "binary": BIGBINARY, "varbinary": BIGVARBIN}[b]
            wide = 2 if b in ("nchar", "nvarchar") else 1
            length = 0xFFFF if self.max else self.size * wide
            info = bytes([code]) + struct.pack("<H", length)
            return info + (COLLATION if b in ("char", "varchar", "nchar", "nvarchar") else b"")
        code = {"text": TEXT, "ntext": NTEXT, "image": IMAGE}[b]
        info = bytes([code]) + struct.pack("<I", 0x7FFFFFFF if b != "ntext" else 0x7FFFFFFE)
        info += COLLATION if b != "image" else b""
        return info + b"\x01" + us_varchar("ForwardMail")  # the table name of a text column

    def convert(self, literal):
        """The stored value of a fixture literal (None, int, Decimal, float, str or bytes)."""
        if literal is None:
            return None
        b = self.base
        try:
            if b in ("int", "smallint", "tinyint", "bigint"):
                return int(literal)
            if b == "bit":
                return 1 if int(literal) else 0
            if b in ("decimal", "numeric", "money", "smallmoney"):
                scale = self.scale if b in ("decimal", "numeric") else 4
                return decimal.Decimal(str(literal)).quantize(decimal.Decimal(1).scaleb(-scale))
            if b in ("real", "float"):
                return float(literal)
            if b == "date":
                return datetime.date.fromisoformat(literal)
            if b == "time":
                return parse_time(literal)
            if b in ("datetime", "smalldatetime", "datetime2"):
                return parse_datetime(literal)
            if b == "datetimeoffset":
                return parse_datetime(literal, with_offset=True)
            if b == "uniqueidentifier":
                return uuid.UUID(literal)
            if b in ("char", "varchar", "text"):
                # What the code page cannot hold becomes "?", one for each UTF-16 unit.
                text = "".join(c if ord(c) < 0x10000 else "??" for c in str(literal))
                text = text.encode(CODEPAGE, "replace").decode(CODEPAGE)
                return text.ljust(self.size) if b == "char" else text
            if b in ("nchar", "nvarchar", "ntext"):
                return str(literal).ljust(self.size) if b == "nchar" else str(literal)
            data = literal if isinstance(literal, bytes) else str(literal).encode(CODEPAGE, "replace")
            return data.ljust(self.size, b"\0") if b == "binary" else data
        except (ValueError, TypeError, decimal.InvalidOperation):
            raise SqlError(245, "Conversion failed when converting the value '%s' to data type %s."
                           % (literal, b))

    def value(self, v):
        """The row bytes of value v (None for NULL) in this column's TDS type."""
        b = self.base
        if b in ("text", "ntext", "image"):
            if v is None:
                return b"\x00"
            data = encode_text(b, v)
            return b"\x10" + b"\x00" * 16 + b"\x00" * 8 + struct.pack("<I", len(data)) + data
        if b in ("char", "varchar", "nchar", "nvarchar", "binary", "varbinary"):
            if self.max:
                if v is None:
                    return struct.pack("<Q", PLP_NULL)
                data = encode_text(b, v)
                out = bytearray(struct.pack("<Q", len(data)))
                for i in range(0, len(data), PLP_CHUNK):
                    chunk = data[i:i + PLP_CHUNK]
                    out += struct.pack("<I", len(chunk)) + chunk
                return bytes(out + struct.pack("<I", 0))
            if v is None:
                return b"\xff\xff"
            data = encode_text(b, v)
            return struct.pack("<H", len(data)) + data
        if v is None:
            return b"\x00"
        data = self.fixed_value(v)
        return bytes([len(data)]) + data

    def fixed_value(self, v):
        b = self.base
        if b in ("int", "smallint", "tinyint", "bigint"):
            return v.to_bytes({"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8}[b], "little",
                              signed=b != "tinyint")
        if b == "bit":
            return bytes([v])
        if b in ("decimal", "numeric"):
            n = int(v.scaleb(self.scale))
            return bytes([0 if n < 0 else 1]) + abs(n).to_bytes(decimal_length(self.precision) - 1, "little")
        if b == "money":
            n = int(v.scaleb(4))
            return struct.pack("<iI", n >> 32, n & 0xFFFFFFFF)
        if b == "smallmoney":
            return struct.pack("<i", int(v.scaleb(4)))
        if b == "real":
            return struct.pack("<f", v)
        if b == "float":
            return struct.pack("<d", v)
        if b == "datetime":
            days = (v.date() - datetime.date(1900, 1, 1)).days
            seconds = v.hour * 3600 + v.minute * 60 + v.second
            ticks = seconds * 300 + round(v.microsecond * 300 / 1e6)
            return struct.pack("<iI", days, ticks)
        if b == "smalldatetime":
            days = (v.date() - datetime.date(1900, 1, 1)).days
            return struct.pack("<HH", days, v.hour * 60 + v.minute)
        if b == "date":
            return date_bytes(v)
        if b == "time":
            return time_bytes(v, self.scale)
        if b == "datetime2":
            return time_bytes(v.time(), self.scale) + date_bytes(v.date())
        if b == "datetimeoffset":
            offset = v.utcoffset()
            utc = (v - offset).replace(tzinfo=None)
            return (time_bytes(utc.time(), self.scale) + date_bytes(utc.date())
                    + struct.pack("<h", int(offset.total_seconds() // 60)))
        if b == "uniqueidentifier":
            return v.bytes_le
        raise AssertionError(b)


def decimal_length(precision):
    return 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17


def encode_text(base, v):
    if base in ("char", "varchar", "text"):
        return v.encode(CODEPAGE, "replace")
    if base in ("nchar", "nvarchar", "ntext"):
        return ucs2(v)
    return v


def date_bytes(d):
    return (d.toordinal() - 1).to_bytes(3, "little")


def time_bytes(t, scale):
    units = ((t.hour * 60 + t.minute) * 60 + t.second) * 10 ** 7 + t.microsecond * 10
    units //= 10 ** (7 - scale)
    return units.to_bytes(3 if scale <= 2 else 4 if scale <= 4 else 5, "little")


def parse_time(s):
    m = re.fullmatch(r"(\d\d):(\d\d):(\d\d)(?:\.(\d{1,7}))?", s.strip())
    if not m:
        raise ValueError(s)
    frac = (m.group(4) or "").ljust(7, "0")
    return datetime.time(int(m.group(1)), int(m.group(2)), int(m.group(3)), int(frac) // 10)


def parse_datetime(s, with_offset=False):
    m = re.fullmatch(r"(\d{4}-\d\d-\d\d)(?:[ T](\S+))?(?:\s*([+-]\d\d):(\d\d))?", s.strip())
    if not m or (m.group(3) is not None) != with_offset:
        raise ValueError(s)
    d = datetime.date.fromisoformat(m.group(1))
    t = parse_time(m.group(2)) if m.group(2) else datetime.time()
    value = datetime.datetime.combine(d, t)
    if with_offset:
        sign = -1 if m.group(3).startswith("-") else 1
        minutes = sign * (abs(int(m.group(3))) * 60 + int(m.group(4)))
        value = value.replace(tzinfo=datetime.timezone(datetime.timedelta(minutes=minutes)))
    return value


# ---- fixture statements -----------------------------------------------------------------

LITERAL = re.compile(r"\s*(?:(NULL)\b|N?'((?:[^']|'')*)'|0x([0-9A-Fa-f]*)|(-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)"
                     r"|N?CHAR\((\d+)\))\s*", re.IGNORECASE | re.DOTALL)


def syntax_error(text, i):
    return SqlError(102, "Incorrect syntax near '%s'." % text[i:i + 20])


def parse_value(text, i):
    """One fixture value at text[i:]: a literal, or strings and char(n) joined by "+"."""
    parts = []
    while True:
        lit = LITERAL.match(text, i)
        if not lit:
            raise syntax_error(text, i)
        i = lit.end()
        if lit.group(1):
            value = None
        elif lit.group(2) is not None:
            value = lit.group(2).replace("''", "'")
        elif lit.group(3) is not None:
            value = bytes.fromhex(lit.group(3))
        elif lit.group(5) is not None:
            value = chr(int(lit.group(5)))
        else:
            number = lit.group(4)
            value = int(number) if re.fullmatch(r"-?\d+", number) else decimal.Decimal(number)
        parts.append(value)
        if not text.startswith("+", i):
            break
        i += 1
    if len(parts) > 1 and not all(isinstance(p, str) for p in parts):
        raise syntax_error(text, i)
    return ("".join(parts) if len(parts) > 1 else parts[0]), i


def parse_rows(text):
    """The tuples of "(value, value, ...), (...)" as lists of Python values."""
    rows, i = [], 0
    while True:
        m = re.compile(r"\s*\(").match(text, i)
        if not m:
            raise syntax_error(text, i)
        i, row = m.end(), []
        while True:
            value, i = parse_value(text, i)
            row.append(value)
            sep = re.compile(r"\s*([,)])").match(text, i)
            if not sep:
                raise syntax_error(text, i)
            i = sep.end()
            if sep.group(1) == ")":
                break
        rows.append(row)
        sep = re.compile(r"\s*(,|$)").match(text, i)
        if not sep:
            raise syntax_error(text, i)
        if sep.group(1) == "":
            return rows
        i = sep.end()


def split_columns(text):
    """ "a int, b decimal(10,2)" -> [("a", "int"), ("b", "decimal(10,2)")]."""
    parts, depth, current = [], 0, ""
    for c in text:
        if c == "," and depth == 0:
            parts.append(current)
            current = ""
            continue
        depth += c == "("
        depth -= c == ")"
        current += c
    parts.append(current)
    columns = []
    for p in parts:
        m = re.fullmatch(r"\s*(\S+)\s+(.+?)\s*", p, re.DOTALL)
        if not m:
            raise SqlError(102, "Incorrect syntax near '%s'." % p.strip())
        columns.append(Column(m.group(1), m.group(2)))
    return columns


# ---- server state -----------------------------------------------------------------------

class Database:
    def __init__(self):
        self.columns = None  # the columns of ForwardMail, or None when there is no table
        self.rows = []
        self.faults = {}  # fault name -> how many more times it strikes
        self.last_parameter = None  # (declaration, TDS type name) of the last Name parameter


class State:
    def __init__(self, user, password, database):
        self.user, self.password, self.default_database = user, password, database
        self.lock = threading.Lock()
        self.databases = {database: Database()}
        self.sessions = {}  # spid -> database name
        self.next_spid = 51
        self.require_encryption = False  # refuse clients that cannot encrypt (with a certificate)

    def take_fault(self, database, fault):
        with self.lock:
            db = self.databases.get(database)
            if not db or not db.faults.get(fault):
                return False
            db.faults[fault] -= 1
            return True


STATE = None
LOG = None


def log(message):
    if LOG:
        with STATE.lock:
            LOG.write(message + "\n")
            LOG.flush()


# ---- one connection ---------------------------------------------------------------------

class Dropped(Exception):
    """The connection is to be closed without another word."""


class Session(socketserver.BaseRequestHandler):
    def setup(self):
        self.packet_size = 4096
        self.database = None
        self.user = None
        self.tls = None  # (SSLObject, incoming, outgoing) while the stream is encrypted
        with STATE.lock:
            self.spid = STATE.next_spid
            STATE.next_spid += 1

    def finish(self):
        with STATE.lock:
            STATE.sessions.pop(self.spid, None)

    def handle(self):
        try:
            kind, payload = self.read_message()
            if kind != PKT_PRELOGIN:
                return
            answer = self.encryption_answer(prelogin_option(payload, 1))
            self.send(self.prelogin_reply(answer))
            if answer == ENCRYPT_REQ:
                log("refused spid=%d: the client does not encrypt" % self.spid)
                return
            if answer != ENCRYPT_NOT_SUP:
                self.handshake()
            kind, payload = self.read_message()
            if kind != PKT_LOGIN7:
                return
            encrypted = self.tls is not None
            if answer == ENCRYPT_OFF:
                self.tls = None  # only the login was to be encrypted
            if not self.login(payload, encrypted):
                return
            while True:
                kind, payload = self.read_message()
                if kind == PKT_ATTENTION:
                    self.send(done(TOK_DONE, DONE_ATTN))
                elif kind in (PKT_SQL_BATCH, PKT_RPC):
                    self.run(kind, payload)
                else:
                    return
        except (Dropped, OSError):
            pass

    # -- packets

    def read_exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.receive(n - len(data))
            if not chunk:
                raise Dropped()
            data += chunk
        return bytes(data)

    def receive(self, n):
        """Up to n bytes of the stream, decrypted while TLS is on."""
        if not self.tls:
            return self.request.recv(n)
        tls, incoming, _ = self.tls
        while True:
            try:
                return tls.read(n)
            except ssl.SSLWantReadError:
                raw = self.request.recv(16384)
                if not raw:
                    return b""
                incoming.write(raw)
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    def transmit(self, data):
        if not self.tls:
            return self.request.sendall(data)
        tls, _, outgoing = self.tls
        tls.write(data)
        self.request.sendall(outgoing.read())

    # -- encryption

    def encryption_answer(self, client):
        if not getattr(self.server, "tls_context", None):
            return ENCRYPT_NOT_SUP
        if client in (ENCRYPT_ON, ENCRYPT_REQ):
            return ENCRYPT_ON
        if client == ENCRYPT_NOT_SUP:
            return ENCRYPT_REQ if STATE.require_encryption else ENCRYPT_NOT_SUP
        return ENCRYPT_ON if STATE.require_encryption else ENCRYPT_OFF

    def handshake(self):
        """The TLS handshake, its records inside pre-login packets both ways."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.server.tls_context.wrap_bio(incoming, outgoing, server_side=True)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                if outgoing.pending:
                    self.send(outgoing.read(), kind=PKT_PRELOGIN)
                kind, payload = self.read_message()
                if kind != PKT_PRELOGIN:
                    raise Dropped()
                incoming.write(payload)
            except ssl.SSLError as e:
                log("handshake failed spid=%d: %s" % (self.spid, e.reason or e))
                if outgoing.pending:  # the alert, for the client to report
                    self.send(outgoing.read(), kind=PKT_PRELOGIN)
                raise Dropped()
        if outgoing.pending:
            self.send(outgoing.read(), kind=PKT_PRELOGIN)
        log("handshake spid=%d: %s %s" % (self.spid, tls.version(), tls.cipher()[0]))
        self.tls = (tls, incoming, outgoing)

    def read_message(self):
        payload = bytearray()
        while True:
            kind, status, length = struct.unpack(">BBH", self.read_exact(4))
            self.read_exact(4)
            payload += self.read_exact(length - 8)
            if status & STATUS_EOM:
                return kind, bytes(payload)

    def send(self, data, last=True, kind=PKT_REPLY):
        body = self.packet_size - 8
        chunks = [data[i:i + body] for i in range(0, len(data), body)] or [b""]
        out = bytearray()
        for n, chunk in enumerate(chunks):
            status = STATUS_EOM if last and n == len(chunks) - 1 else 0
            out += struct.pack(">BBHHBB", kind, status, len(chunk) + 8, self.spid, (n + 1) % 256, 0)
            out += chunk
        self.transmit(bytes(out))

    # -- pre-login and login

    def prelogin_reply(self, encryption):
        options = [(0, bytes([16, 0, 0x10, 0x00, 0, 0])),  # version 16.0.4096
                   (1, bytes([encryption])),
                   (2, b"\x00"), (3, b""), (4, b"\x00")]
        offset = len(options) * 5 + 1
        head, body = bytearray(), bytearray()
        for token, data in options:
            head += struct.pack(">BHH", token, offset + len(body), len(data))
            body += data
        return bytes(head + b"\xff" + body)

    def login(self, p, encrypted=False):
        version, packet_size = struct.unpack_from("<II", p, 4)

        def field(offset):
            start, chars = struct.unpack_from("<HH", p, offset)
            return p[start:start + 2 * chars]

        user = field(40).decode("utf-16-le")
        password = bytes(((b ^ 0xA5) >> 4) | (((b ^ 0xA5) & 0x0F) << 4) for b in field(44)).decode("utf-16-le")
        database = field(68).decode("utf-16-le") or STATE.default_database
        app = field(48).decode("utf-16-le")
        if 512 <= packet_size <= 32767:
            self.packet_size = packet_size
        log("login spid=%d user=%s database=%s app=%s tds=%08x packet=%d%s"
            % (self.spid, user, database, app, version, packet_size,
               " (login over TLS, %s)" % ("the rest too" if self.tls else "the rest in the clear")
               if encrypted else ""))
        if STATE.take_fault(database, "silent_login"):
            log("fault silent_login spid=%d" % self.spid)
            while self.request.recv(4096):
                pass
            raise Dropped()
        with STATE.lock:
            exists = database in STATE.databases
        if user != STATE.user or password != STATE.password:
            self.send(error(18456, "Login failed for user '%s'." % user, 14, 1) + done(TOK_DONE, DONE_ERROR))
            return False
        if not exists:
            self.send(error(4060, 'Cannot open database "%s" requested by the login. The login failed.'
                            % database, 11, 1)
                      + error(18456, "Login failed for user '%s'." % user, 14, 1) + done(TOK_DONE, DONE_ERROR))
            return False
        self.user, self.database = user, database
        with STATE.lock:
            STATE.sessions[self.spid] = database
        reply = envchange(1, b_varchar(database) + b_varchar("master"))
        reply += info(5701, "Changed database context to '%s'." % database)
        reply += envchange(7, bytes([len(COLLATION)]) + COLLATION + b"\x00")
        reply += envchange(2, b_varchar("us_english") + b_varchar(""))
        reply += info(5703, "Changed language setting to us_english.")
        ack = bytes([1]) + struct.pack(">I", TDS74) + b_varchar("KivData TDS test server") + bytes([16, 0, 0x10, 0x00])
        reply += bytes([TOK_LOGINACK]) + struct.pack("<H", len(ack)) + ack
        reply += envchange(4, b_varchar(str(self.packet_size)) + b_varchar("4096"))
        reply += done(TOK_DONE, DONE_FINAL)
        self.send(reply)
        return True

    # -- requests

    def run(self, kind, payload):
        headers = struct.unpack_from("<I", payload, 0)[0]
        body = payload[headers:]
        try:
            if kind == PKT_SQL_BATCH:
                text = body.decode("utf-16-le")
                log("batch spid=%d: %s" % (self.spid, text))
                self.batch(text)
            else:
                self.rpc(body)
        except (Dropped, OSError):
            raise
        except Exception as e:  # a request the server cannot read: an error, not a silent close
            if not isinstance(e, SqlError):
                e = SqlError(50000, "The test server failed on this request: %r" % e)
            log("error spid=%d: %d %s" % (self.spid, e.number, e.message))
            final = TOK_DONE if kind == PKT_SQL_BATCH else TOK_DONEPROC
            self.send(error(e.number, e.message, e.severity, e.state) + done(final, DONE_ERROR))

    def db(self):
        with STATE.lock:
            return STATE.databases[self.database]

    def batch(self, text):
        sql = " ".join(text.split())
        low = sql.lower().rstrip(";")
        if re.fullmatch(r"set (textsize \d+|transaction isolation level read committed)", low):
            return self.send(done(TOK_DONE, DONE_FINAL))
        if text.strip() == "select * from ForwardMail":
            return self.select(None, TOK_DONE)
        m = re.fullmatch(r"exec kivtest_fault '(drop|fail|hang|slow|silent_login)'(?:, (\d+))?", sql, re.IGNORECASE)
        if m:
            with STATE.lock:
                self.db_unlocked().faults[m.group(1)] = int(m.group(2) or 1)
            return self.send(done(TOK_DONE, DONE_FINAL))
        if low == "exec kivtest_last_parameter":
            declaration, tds_type = self.db().last_parameter or (None, None)
            columns = [Column("declaration", "nvarchar(200)"), Column("type", "nvarchar(40)")]
            return self.send(result(columns, [[declaration, tds_type]]) + done(TOK_DONE, DONE_COUNT, 1))
        if sql == "SELECT count(*) FROM sys.dm_exec_sessions WHERE database_id = DB_ID() AND session_id <> @@SPID":
            with STATE.lock:
                count = sum(1 for spid, name in STATE.sessions.items()
                            if name == self.database and spid != self.spid)
            return self.send(result([Column("", "int")], [[count]]) + done(TOK_DONE, DONE_COUNT, 1))
        m = re.fullmatch(r"CREATE DATABASE (\w+)", sql, re.IGNORECASE)
        if m:
            with STATE.lock:
                if m.group(1) in STATE.databases:
                    raise SqlError(1801, "Database '%s' already exists. Choose a different database name."
                                   % m.group(1))
                STATE.databases[m.group(1)] = Database()
            return self.send(done(TOK_DONE, DONE_FINAL))
        m = re.fullmatch(r"DROP DATABASE (\w+)", sql, re.IGNORECASE)
        if m:
            with STATE.lock:
                STATE.databases.pop(m.group(1), None)
            return self.send(done(TOK_DONE, DONE_FINAL))
        if sql == "DROP TABLE ForwardMail":
            with STATE.lock:
                db = self.db_unlocked()
                if db.columns is None:
                    raise SqlError(3701, "Cannot drop the table 'ForwardMail', because it does not exist "
                                   "or you do not have permission.")
                db.columns, db.rows = None, []
            return self.send(done(TOK_DONE, DONE_FINAL))
        m = re.fullmatch(r"CREATE TABLE ForwardMail \((.*)\)", sql, re.IGNORECASE | re.DOTALL)
        if m:
            columns = split_columns(m.group(1))
            with STATE.lock:
                db = self.db_unlocked()
                if db.columns is not None:
                    raise SqlError(2714, "There is already an object named 'ForwardMail' in the database.")
                db.columns, db.rows = columns, []
            return self.send(done(TOK_DONE, DONE_FINAL))
        m = re.fullmatch(r"INSERT INTO ForwardMail VALUES (.*)", text.strip(), re.IGNORECASE | re.DOTALL)
        if m:
            rows = parse_rows(m.group(1))
            with STATE.lock:
                db = self.db_unlocked()
                if db.columns is None:
                    raise SqlError(208, "Invalid object name 'ForwardMail'.")
                for row in rows:
                    if len(row) != len(db.columns):
                        raise SqlError(213, "Column name or number of supplied values does not match "
                                       "table definition.")
                converted = [[c.convert(v) for c, v in zip(db.columns, row)] for row in rows]
                db.rows.extend(converted)
            return self.send(done(TOK_DONE, DONE_COUNT, len(rows)))
        raise SqlError(50000, "The test server does not know this statement: %s" % sql)

    def db_unlocked(self):
        return STATE.databases[self.database]

    def rpc(self, body):
        name_length = struct.unpack_from("<H", body, 0)[0]
        if name_length == 0xFFFF:
            proc_id = struct.unpack_from("<H", body, 2)[0]
            name = {10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute", 13: "sp_prepexec",
                    15: "sp_unprepare"}.get(proc_id, "proc #%d" % proc_id)
            i = 4
        else:
            name = body[2:2 + 2 * name_length].decode("utf-16-le")
            i = 2 + 2 * name_length
        i += 2  # option flags
        params = []
        while i < len(body) and body[i] not in (0x80, 0xFF):
            param, i = read_param(body, i)
            params.append(param)
        log("rpc spid=%d %s %r" % (self.spid, name, [(n, t, v) for n, t, v in params]))
        if name == "sp_executesql" and len(params) == 3:
            statement, declaration, (pname, ptype, value) = params[0][2], params[1][2], params[2]
            if statement == 'select * from "ForwardMail"  where Name = @P1' and \
                    re.fullmatch(r"@P1 n?varchar\((\d+|max)\)", declaration or "", re.IGNORECASE):
                with STATE.lock:
                    self.db_unlocked().last_parameter = (declaration, ptype)
                return self.select(value, TOK_DONEPROC, ptype=ptype)
        # A prepared statement without parameters, as isql runs one: prepared and run at
        # once, its handle returned as the first (output) parameter.
        if name == "sp_prepexec" and len(params) == 3 and params[2][2] == "select * from ForwardMail":
            return self.select(None, TOK_DONEPROC, return_value(0, "", struct.pack("<Bi", 4, 1)))
        if name == "sp_unprepare" and len(params) == 1:
            return self.send(struct.pack("<Bi", TOK_RETURNSTATUS, 0) + done(TOK_DONEPROC, DONE_FINAL))
        if name.lower() == "sp_columns":
            return self.sp_columns(params)
        raise SqlError(50000, "The test server does not know this call: %s %r" % (name, params))

    def sp_columns(self, params):
        named = {n.lower(): v for n, _, v in params}
        table = named.get("@table_name")
        column = named.get("@column_name")
        with STATE.lock:
            columns = list(self.db_unlocked().columns or [])
        rows = []
        if table == "ForwardMail":
            for position, c in enumerate(columns, 1):
                if column not in (None, "%") and c.name.lower() != column.lower():
                    continue
                data_type, type_name = c.odbc_type()
                rows.append([self.database, "dbo", "ForwardMail", c.name, data_type, type_name,
                             c.size, c.size, None, None, 1, None, None, data_type, None, None,
                             position, "YES", None])
        names = ["TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE",
                 "TYPE_NAME", "PRECISION", "LENGTH", "SCALE", "RADIX", "NULLABLE", "REMARKS",
                 "COLUMN_DEF", "SQL_DATA_TYPE", "SQL_DATETIME_SUB", "CHAR_OCTET_LENGTH",
                 "ORDINAL_POSITION", "IS_NULLABLE", "SS_DATA_TYPE"]
        types = ["nvarchar(128)"] * 4 + ["smallint", "nvarchar(128)", "int", "int", "smallint",
                                         "smallint", "smallint", "varchar(254)", "nvarchar(4000)",
                                         "smallint", "smallint", "int", "int", "varchar(254)", "tinyint"]
        cols = [Column(n, t) for n, t in zip(names, types)]
        self.send(result(cols, rows) + done(TOK_DONEINPROC, DONE_MORE | DONE_COUNT, len(rows))
                  + struct.pack("<Bi", TOK_RETURNSTATUS, 0) + done(TOK_DONEPROC, DONE_FINAL))

    def wait_for_attention(self, seconds):
        """True when the client's attention came within `seconds` (and was confirmed)."""
        self.request.settimeout(seconds)
        try:
            kind, _ = self.read_message()
        except socket.timeout:
            return False
        finally:
            self.request.settimeout(None)
        if kind != PKT_ATTENTION:
            raise Dropped()  # a client may not send a request while one is running
        log("attention spid=%d" % self.spid)
        self.send(done(TOK_DONE, DONE_ATTN))
        return True

    def select(self, name, final, returns=b"", ptype=None):
        """Answers one of the service's two selects: every row, or those whose Name equals name."""
        with STATE.lock:
            db = self.db_unlocked()
            if db.columns is None:
                raise SqlError(208, "Invalid object name 'ForwardMail'.")
            columns, rows = list(db.columns), list(db.rows)
        if name is not None:
            index = [c.name.lower() for c in columns].index("name") if any(
                c.name.lower() == "name" for c in columns) else None
            if index is None:
                raise SqlError(207, "Invalid column name 'Name'.")
            if columns[index].base in ("text", "ntext", "image"):
                raise SqlError(402, "The data types %s and %s are incompatible in the equal to operator."
                               % (columns[index].base, "nvarchar" if ptype == "nvarchar" else "varchar"))
            rows = [r for r in rows if r[index] is not None and equal_ci(r[index], name)]
        for fault, seconds in (("hang", HANG_LIMIT), ("slow", SLOW_SECONDS)):
            if STATE.take_fault(self.database, fault):
                log("fault %s spid=%d" % (fault, self.spid))
                if self.wait_for_attention(seconds):
                    return
                if fault == "hang":  # a client that never cancels: dropped, so no test waits for good
                    raise Dropped()
        if STATE.take_fault(self.database, "fail"):
            log("fault fail spid=%d" % self.spid)
            return self.send(result(columns, rows[:1])
                             + error(8115, "Arithmetic overflow error converting expression to data type int.")
                             + done(final, DONE_ERROR))
        if STATE.take_fault(self.database, "drop"):
            log("fault drop spid=%d" % self.spid)
            self.send(result(columns, rows[:1]), last=False)
            self.request.shutdown(socket.SHUT_RDWR)  # TLS or not: cut, as a network fault would
            raise Dropped()
        if final == TOK_DONE:
            tail = done(TOK_DONE, DONE_COUNT, len(rows))
        else:
            tail = (done(TOK_DONEINPROC, DONE_MORE | DONE_COUNT, len(rows)) + struct.pack("<Bi", TOK_RETURNSTATUS, 0)
                    + returns + done(TOK_DONEPROC, DONE_FINAL))
        self.send(result(columns, rows) + tail)


def equal_ci(a, b):
    """Equality as the default collation has it: case-insensitive, trailing blanks ignored."""
    return a.rstrip(" ").casefold() == b.rstrip(" ").casefold()


def read_param(body, i):
    """One RPC parameter at body[i:]: (name, TDS type name, value), and the next offset."""
    n = body[i]
    name = body[i + 1:i + 1 + 2 * n].decode("utf-16-le")
    i += 1 + 2 * n + 1  # name, status flags
    code = body[i]
    i += 1
    type_name = TYPE_NAMES.get(code, "type 0x%02x" % code)
    if code in FIXED_LENGTHS:
        length = FIXED_LENGTHS[code]
        return (name, type_name, body[i:i + length]), i + length
    if code in (INTN, BITN, FLTN, MONEYN, DATETIMEN, GUID, DECIMALN, NUMERICN, DATEN, TIMEN,
                DATETIME2N, DATETIMEOFFSETN):
        if code in (DECIMALN, NUMERICN):
            i += 3
        elif code in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
            i += 1
        elif code != DATEN:
            i += 1
        length = body[i]
        raw = body[i + 1:i + 1 + length]
        value = int.from_bytes(raw, "little", signed=True) if code == INTN and length else raw or None
        return (name, type_name, value), i + 1 + length
    if code in (BIGVARBIN, BIGVARCHR, BIGBINARY, BIGCHAR, NVARCHAR, NCHAR):
        maxlen = struct.unpack_from("<H", body, i)[0]
        i += 2
        if code in (BIGVARCHR, BIGCHAR, NVARCHAR, NCHAR):
            i += 5
        if maxlen == 0xFFFF:
            total = struct.unpack_from("<Q", body, i)[0]
            i += 8
            raw = None
            if total != PLP_NULL:
                raw = bytearray()
                while True:
                    chunk = struct.unpack_from("<I", body, i)[0]
                    i += 4
                    if chunk == 0:
                        break
                    raw += body[i:i + chunk]
                    i += chunk
        else:
            length = struct.unpack_from("<H", body, i)[0]
            i += 2
            raw = None if length == 0xFFFF else body[i:i + length]
            i += 0 if raw is None else length
        return (name, type_name, decode_param(code, raw)), i
    if code in (TEXT, NTEXT, IMAGE):
        i += 4 + (5 if code != IMAGE else 0)
        length = struct.unpack_from("<i", body, i)[0]
        i += 4
        raw = None if length < 0 else body[i:i + length]
        return (name, type_name, decode_param(code, raw)), i + max(length, 0)
    raise SqlError(8016, "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol "
                   "stream is incorrect. Parameter %s has an unknown type 0x%02x." % (name, code))


def decode_param(code, raw):
    if raw is None:
        return None
    if code in (NVARCHAR, NCHAR, NTEXT):
        return bytes(raw).decode("utf-16-le")
    if code in (BIGVARCHR, BIGCHAR, TEXT):
        return bytes(raw).decode(CODEPAGE, "replace")
    return bytes(raw)


# ---- tokens -----------------------------------------------------------------------------

def prelogin_option(payload, token):
    """The first byte of a pre-login option (None when absent)."""
    i = 0
    while i + 5 <= len(payload) and payload[i] != 0xFF:
        kind, offset, length = struct.unpack_from(">BHH", payload, i)
        if kind == token and length:
            return payload[offset]
        i += 5
    return None


def done(token, status, count=0):
    return struct.pack("<BHHQ", token, status, 0xC1 if token == TOK_DONE else 0xE0, count)


def return_value(ordinal, name, int_value):
    """A RETURNVALUE token of an int output parameter; int_value is the INTN value bytes."""
    body = struct.pack("<H", ordinal) + b_varchar(name) + b"\x01" + struct.pack("<IH", 0, 0x0009)
    return bytes([0xAC]) + body + bytes([INTN, 4]) + int_value


def message(token, number, text, severity, state):
    body = struct.pack("<iBB", number, state, severity) + us_varchar(text) + b_varchar(SERVER_NAME) \
        + b_varchar("") + struct.pack("<i", 1)
    return struct.pack("<BH", token, len(body)) + body


def error(number, text, severity=16, state=1):
    return message(TOK_ERROR, number, text, severity, state)


def info(number, text):
    return message(TOK_INFO, number, text, 0, 1)


def envchange(kind, data):
    body = bytes([kind]) + data
    return struct.pack("<BH", TOK_ENVCHANGE, len(body)) + body


def result(columns, rows):
    """COLMETADATA and one ROW or NBCROW token a row: NBCROW when a row holds a NULL."""
    out = bytearray(struct.pack("<BH", TOK_COLMETADATA, len(columns)))
    for c in columns:
        out += struct.pack("<IH", 0, 0x0009)  # user type; nullable, read-only
        out += c.type_info() + b_varchar(c.name)
    for row in rows:
        if any(v is None for v in row):
            bitmap = bytearray((len(columns) + 7) // 8)
            for k, v in enumerate(row):
                if v is None:
                    bitmap[k // 8] |= 1 << (k % 8)
            out += bytes([TOK_NBCROW]) + bitmap
            out += b"".join(c.value(v) for c, v in zip(columns, row) if v is not None)
        else:
            out += bytes([TOK_ROW]) + b"".join(c.value(v) for c, v in zip(columns, row))
    return bytes(out)


# ---- main -------------------------------------------------------------------------------

class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls_context = None  # with a certificate: encryption is offered


def tls_context(certificate):
    """A server context for (certificate file, key file): TLS 1.2, as TDS 7.4 has it."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(*certificate)
    return context


def make_test_certificates(folder):
    """A throwaway CA in folder, server.crt/server.key it signs for the name localhost (not
    for 127.0.0.1: connecting by address is the wrong name), and a second CA that signed
    nothing. Returns (CA file, other CA file)."""
    os.makedirs(folder, exist_ok=True)
    path = lambda name: os.path.join(folder, name)  # noqa: E731

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=KivData test " + ca,
                "-keyout", path(ca + ".key"), "-out", path(ca + ".crt"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", path("server.key"), "-out", path("server.csr"))
    with open(path("san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", path("san.ext"), "-out", path("server.crt"))
    return path("ca.crt"), path("other-ca.crt")


def start(user, password, database="kivdata", log_path=None, certificate=None):
    """Starts serving on 127.0.0.1 in a thread of this process; returns the server (its
    server_address holds the port). The state is the module's STATE, shared by every server
    started here (the last start makes it anew). certificate: (certificate file, key file)
    to offer encryption."""
    global STATE, LOG
    STATE = State(user, password, database)
    LOG = open(log_path, "a", encoding="utf-8") if log_path else None
    server = Server(("127.0.0.1", 0), Session)
    if certificate:
        server.tls_context = tls_context(certificate)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    global STATE, LOG
    parser = argparse.ArgumentParser(description="TDS 7.4 test double for the SQL Server tests")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--database", default="kivdata")
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--certificate", help="PEM certificate: encryption is offered")
    parser.add_argument("--key", help="the certificate's PEM key")
    args = parser.parse_args()
    with open(args.password_file, encoding="utf-8") as f:
        password = f.readline().rstrip("\n")
    STATE = State(args.user, password, args.database)
    LOG = open(args.log, "a", encoding="utf-8") if args.log else None
    server = Server(("127.0.0.1", 0), Session)
    if args.certificate:
        server.tls_context = tls_context((args.certificate, args.key))
    port = server.server_address[1]
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))  # nothing to save: the state is a fixture
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.rename(args.port_file + ".tmp", args.port_file)
    else:
        print(port, flush=True)
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    sys.exit(main())
