"""The small part of Snowflake's SQL that the tools send: a tokeniser with Snowflake's literal and
identifier rules, and parsers for SELECT 1, USE ROLE, CREATE ACCOUNT, ALTER USER ... SET,
DESC[RIBE] USER and SHOW ACCOUNTS [LIKE '<pattern>'].

Parsers return plain dicts; anything outside this grammar raises SqlError carrying the code,
SQL state and message that the service answers with.
"""
from __future__ import annotations

import bisect
import dataclasses
import re


class SqlError(Exception):
    """A statement error as the service reports it: 6-digit code, SQL state, message."""

    def __init__(self, code: str, sql_state: str, message: str):
        super().__init__(message)
        self.code = code
        self.sql_state = sql_state
        self.message = message


def compilation_error(text: str) -> SqlError:
    return SqlError("001003", "42000", "SQL compilation error:\n" + text)


def not_found_error(kind: str, name: str) -> SqlError:
    return SqlError("002003", "02000",
                    f"SQL compilation error:\n{kind} '{name}' does not exist or not authorized.")


def access_error(kind: str, name: str) -> SqlError:
    return SqlError("003001", "42501",
                    f"SQL access control error:\nInsufficient privileges to operate on {kind} '{name}'")


@dataclasses.dataclass
class Token:
    kind: str          # "ident", "qident", "string", "number", "symbol", "eof"
    value: str         # identifiers folded as Snowflake folds them; strings decoded
    text: str          # the source text of the token
    line: int
    pos: int           # column within its line, from 0, as the service counts

    def is_word(self, *words: str) -> bool:
        return self.kind == "ident" and self.value in words


_UNQUOTED = re.compile(r"[A-Za-z_][A-Za-z0-9_$]*")
_QUOTED = re.compile(r'"((?:[^"]|"")*)"')
_NUMBER = re.compile(r"[0-9]+(\.[0-9]*)?([eE][+-]?[0-9]+)?")
_SIMPLE_ESCAPES = {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "0": "\0"}


def tokenize(sql: str) -> list[Token]:
    """Splits statement text into tokens; comments and whitespace (line breaks too) are skipped."""
    line_starts = [0] + [m.end() for m in re.finditer("\n", sql)]

    def where(offset: int) -> tuple[int, int]:
        line = bisect.bisect_right(line_starts, offset)
        return line, offset - line_starts[line - 1]

    tokens: list[Token] = []
    i, n = 0, len(sql)

    def add(kind: str, value: str, start: int) -> None:
        tokens.append(Token(kind, value, sql[start:i], *where(start)))

    while i < n:
        c, start = sql[i], i
        if c.isspace():
            i += 1
        elif sql.startswith("--", i) or sql.startswith("//", i):
            end = sql.find("\n", i)
            i = n if end < 0 else end
        elif sql.startswith("/*", i):
            end = sql.find("*/", i + 2)
            if end < 0:
                raise _syntax_at(*where(i), "<EOF>")
            i = end + 2
        elif c == "'":
            value, i = _read_string(sql, i)
            if value is None:
                raise _syntax_at(*where(start), "<EOF>")
            add("string", value, start)
        elif sql.startswith("$$", i):
            end = sql.find("$$", i + 2)
            if end < 0:
                raise _syntax_at(*where(i), "<EOF>")
            i = end + 2
            add("string", sql[start + 2:end], start)
        elif c == '"':
            m = _QUOTED.match(sql, i)
            if m is None:
                raise _syntax_at(*where(i), "<EOF>")
            if not m.group(1):
                line, pos = where(i)
                raise compilation_error(
                    f"Zero-length delimited identifier at line {line} position {pos}.")
            i = m.end()
            add("qident", m.group(1).replace('""', '"'), start)
        elif m := _UNQUOTED.match(sql, i):
            i = m.end()
            add("ident", m.group().upper(), start)
        elif m := _NUMBER.match(sql, i):
            i = m.end()
            add("number", m.group(), start)
        elif c in "=;,().":
            i += 1
            add("symbol", c, start)
        else:
            raise _syntax_at(*where(i), c)
    tokens.append(Token("eof", "", "<EOF>", *where(n)))
    return tokens


def _read_string(sql: str, i: int) -> tuple[str | None, int]:
    """Reads a single-quoted literal at sql[i]: '' stands for one quote, backslash escapes apply.

    Returns the value and the offset after the closing quote, or None for an unterminated literal.
    """
    i, out = i + 1, []
    n = len(sql)
    while True:
        if i >= n:
            return None, i
        c = sql[i]
        if c == "'":
            if sql.startswith("''", i):
                out.append("'")
                i += 2
                continue
            return "".join(out), i + 1
        if c == "\\" and i + 1 < n:
            e = sql[i + 1]
            if e in _SIMPLE_ESCAPES and not (e == "0" and i + 2 < n and sql[i + 2] in "01234567"):
                out.append(_SIMPLE_ESCAPES[e])
                i += 2
            elif e in "01234567" and re.match(r"[0-7]{3}", sql[i + 1:i + 4]):
                out.append(chr(int(sql[i + 1:i + 4], 8)))
                i += 4
            elif e == "x" and re.match(r"[0-9A-Fa-f]{2}", sql[i + 2:i + 4]):
                out.append(chr(int(sql[i + 2:i + 4], 16)))
                i += 4
            elif e == "u" and re.match(r"[0-9A-Fa-f]{4}", sql[i + 2:i + 6]):
                out.append(chr(int(sql[i + 2:i + 6], 16)))
                i += 6
            else:
                # Any other escaped character stands for itself: \' \\ \" and so on.
                out.append(e)
                i += 2
            continue
        out.append(c)
        i += 1


def _syntax_at(line: int, pos: int, text: str) -> SqlError:
    return compilation_error(f"syntax error line {line} at position {pos} unexpected '{text}'.")


def unexpected(tok: Token) -> SqlError:
    return _syntax_at(tok.line, tok.pos, tok.text)


def split_statements(tokens: list[Token]) -> list[list[Token]]:
    """Cuts the token list at top-level semicolons; empty pieces are dropped."""
    statements, current = [], []
    for tok in tokens:
        if tok.kind == "eof" or (tok.kind == "symbol" and tok.value == ";"):
            if current:
                statements.append(current + [Token("eof", "", "<EOF>", tok.line, tok.pos)])
            current = []
        else:
            current.append(tok)
    return statements


class _Cursor:
    def __init__(self, tokens: list[Token]):
        self.tokens = tokens
        self.i = 0

    def peek(self) -> Token:
        return self.tokens[self.i]

    def next(self) -> Token:
        tok = self.tokens[self.i]
        if tok.kind != "eof":
            self.i += 1
        return tok

    def word(self, *words: str) -> str:
        tok = self.next()
        if not tok.is_word(*words):
            raise unexpected(tok)
        return tok.value

    def symbol(self, sym: str) -> None:
        tok = self.next()
        if tok.kind != "symbol" or tok.value != sym:
            raise unexpected(tok)

    def identifier(self) -> dict:
        tok = self.next()
        if tok.kind == "ident":
            return {"name": tok.value, "quoted": False}
        if tok.kind == "qident":
            return {"name": tok.value, "quoted": True}
        raise unexpected(tok)

    def string(self) -> str:
        tok = self.next()
        if tok.kind != "string":
            raise unexpected(tok)
        return tok.value

    def end(self) -> None:
        tok = self.peek()
        if tok.kind != "eof":
            raise unexpected(tok)


def parse(sql: str) -> dict:
    """Parses one statement of the supported grammar.

    Returns {"kind": "select1"}, {"kind": "use_role", "role": ident},
    {"kind": "create_account", ...}, {"kind": "alter_user", ...},
    {"kind": "describe_user", "user": ident} or {"kind": "show_accounts", "like": pattern or
    None}; raises SqlError otherwise.
    """
    statements = split_statements(tokenize(sql))
    if not statements:
        raise SqlError("000900", "42000", "Empty SQL statement.")
    if len(statements) > 1:
        raise SqlError("000008", "0A000",
                       f"Actual statement count {len(statements)} did not match the desired "
                       "statement count 1.")
    cur = _Cursor(statements[0])
    first = cur.peek()
    if first.is_word("SELECT"):
        cur.next()
        tok = cur.next()
        if tok.kind != "number" or tok.text != "1":
            raise unexpected(tok)
        cur.end()
        return {"kind": "select1"}
    if first.is_word("USE"):
        cur.next()
        cur.word("ROLE")
        role = cur.identifier()
        cur.end()
        return {"kind": "use_role", "role": role}
    if first.is_word("CREATE"):
        cur.next()
        cur.word("ACCOUNT")
        return _create_account(cur)
    if first.is_word("ALTER"):
        cur.next()
        cur.word("USER")
        return _alter_user(cur)
    if first.is_word("DESC", "DESCRIBE"):
        cur.next()
        cur.word("USER")
        user = cur.identifier()
        cur.end()
        return {"kind": "describe_user", "user": user}
    if first.is_word("SHOW"):
        cur.next()
        cur.word("ACCOUNTS")
        pattern = None
        if cur.peek().is_word("LIKE"):
            cur.next()
            pattern = cur.string()
        cur.end()
        return {"kind": "show_accounts", "like": pattern}
    raise unexpected(first)


def like(pattern: str, name: str) -> bool:
    """SHOW ... LIKE matching: case-insensitive, `%` any run of characters, `_` any one
    character, a backslash makes the character after it literal."""
    parts, i = [], 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern):
            i += 1
            parts.append(re.escape(pattern[i]))
        else:
            parts.append(".*" if c == "%" else "." if c == "_" else re.escape(c))
        i += 1
    return re.fullmatch("".join(parts), name, re.IGNORECASE | re.DOTALL) is not None


EDITIONS = ("STANDARD", "ENTERPRISE", "BUSINESS_CRITICAL")

# Property name -> how its value is read.
_ACCOUNT_PROPERTIES = {
    "ADMIN_NAME": "name",
    "ADMIN_PASSWORD": "string",
    "ADMIN_RSA_PUBLIC_KEY": "string",
    "FIRST_NAME": "name",
    "LAST_NAME": "name",
    "EMAIL": "string",
    "MUST_CHANGE_PASSWORD": "bool",
    "EDITION": "word",
    "REGION_GROUP": "word",
    "REGION": "word",
    "COMMENT": "string",
}


def _create_account(cur: _Cursor) -> dict:
    name = cur.identifier()
    props: dict = {}
    order: list[str] = []
    while cur.peek().kind != "eof":
        key_tok = cur.next()
        kind = _ACCOUNT_PROPERTIES.get(key_tok.value) if key_tok.kind == "ident" else None
        if kind is None:
            raise unexpected(key_tok)
        if key_tok.value in props:
            raise compilation_error(f"duplicate option '{key_tok.value}'")
        cur.symbol("=")
        props[key_tok.value] = _property_value(cur, kind)
        order.append(key_tok.value)
    missing = [k for k in ("ADMIN_NAME", "EMAIL", "EDITION") if k not in props]
    if "ADMIN_PASSWORD" not in props and "ADMIN_RSA_PUBLIC_KEY" not in props:
        missing.insert(1, "ADMIN_PASSWORD")
    if missing:
        raise compilation_error(f"Missing option(s): [{', '.join(missing)}].")
    if props["EDITION"] not in EDITIONS:
        raise compilation_error(f"invalid value '{props['EDITION']}' for property 'EDITION'")
    return {"kind": "create_account", "name": name, "properties": props, "order": order}


def _property_value(cur: _Cursor, kind: str):
    if kind == "string":
        return cur.string()
    if kind == "name":
        tok = cur.peek()
        if tok.kind == "string":
            cur.next()
            return {"name": tok.value, "quoted": True}
        return cur.identifier()
    if kind == "bool":
        return cur.word("TRUE", "FALSE") == "TRUE"
    tok = cur.next()  # "word": an unquoted keyword such as an edition or a region
    if tok.kind != "ident":
        raise unexpected(tok)
    return tok.value


def _alter_user(cur: _Cursor) -> dict:
    if_exists = False
    if cur.peek().is_word("IF"):
        cur.next()
        cur.word("EXISTS")
        if_exists = True
    user = cur.identifier()
    cur.word("SET")
    keys: dict = {}
    while True:
        key_tok = cur.next()
        if not key_tok.is_word("RSA_PUBLIC_KEY", "RSA_PUBLIC_KEY_2"):
            raise unexpected(key_tok)
        if key_tok.value in keys:
            raise compilation_error(f"duplicate option '{key_tok.value}'")
        cur.symbol("=")
        keys[key_tok.value] = cur.string()
        if cur.peek().kind == "eof":
            break
        if cur.peek().kind == "symbol" and cur.peek().value == ",":
            cur.next()
    return {"kind": "alter_user", "user": user, "if_exists": if_exists, "keys": keys}
