"""Helpers of the script host, run in a namespace of their own (never the script's).

Loaded before every Python run, so it imports nothing at the top: `ast` alone costs
more than the rest of a trivial run, and only the safety checks need it.
"""

import sys


def stdlib_modules():
    """The public standard-library modules this interpreter can find, sorted."""
    import importlib.util

    names = []
    for name in sys.stdlib_module_names:
        if name.startswith("_"):
            continue
        try:
            if importlib.util.find_spec(name) is not None:
                names.append(name)
        except (ImportError, ValueError):
            pass
    # Module names are ASCII, so code-point order is byte order.
    return sorted(names)


def line_buffered():
    """Writes the script's streams at each line, as on a terminal, so what it printed
    before a time-out or a crash is not lost in a buffer."""
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(line_buffering=True)


def format_exception(exc):
    import traceback

    return "".join(traceback.format_exception(exc))


def system_exit(exc):
    """What CPython makes of an uncaught SystemExit: the exit status, and the text it
    writes to stderr."""
    code = exc.code
    if code is None:
        return 0, ""
    if isinstance(code, int):
        # CPython hands exit() the C long of the code, -1 when it does not fit one.
        return (code & 0xFF if -(1 << 63) <= code < (1 << 63) else 255), ""
    try:
        text = str(code)
    except Exception:
        text = ""
    return 1, text + "\n"


# What the safety checks refuse, by the name a script reaches it under.
SPAWNS = "spawns a process"
FILES = "deletes or moves files"
NETWORK = "opens a socket or URL"
NATIVE = "loads native code"
EXIT = "ends the process at once"

# Modules whose import alone is refused: using them is the risk.
MODULES = {
    "subprocess": SPAWNS, "_posixsubprocess": SPAWNS, "multiprocessing": SPAWNS, "pty": SPAWNS,
    "socket": NETWORK, "_socket": NETWORK, "socketserver": NETWORK, "http.client": NETWORK,
    "http.server": NETWORK, "urllib.request": NETWORK, "ftplib": NETWORK, "smtplib": NETWORK,
    "poplib": NETWORK, "imaplib": NETWORK, "nntplib": NETWORK, "telnetlib": NETWORK,
    "xmlrpc.client": NETWORK, "xmlrpc.server": NETWORK, "webbrowser": NETWORK,
    "wsgiref.simple_server": NETWORK, "asyncore": NETWORK, "asynchat": NETWORK,
    "ctypes": NATIVE, "_ctypes": NATIVE, "cffi": NATIVE,
}

# Functions of otherwise harmless modules.
NAMES = {
    **{"os." + n: SPAWNS for n in (
        "system", "popen", "fork", "forkpty", "posix_spawn", "posix_spawnp", "startfile",
        "execl", "execle", "execlp", "execlpe", "execv", "execve", "execvp", "execvpe",
        "spawnl", "spawnle", "spawnlp", "spawnlpe", "spawnv", "spawnve", "spawnvp", "spawnvpe")},
    **{"os." + n: FILES for n in ("remove", "unlink", "rmdir", "removedirs", "rename", "renames", "replace")},
    "shutil.rmtree": FILES, "shutil.move": FILES,
    "os._exit": EXIT,
    "asyncio.create_subprocess_exec": SPAWNS, "asyncio.create_subprocess_shell": SPAWNS,
    "concurrent.futures.ProcessPoolExecutor": SPAWNS,
    "asyncio.open_connection": NETWORK, "asyncio.start_server": NETWORK,
    "asyncio.open_unix_connection": NETWORK, "asyncio.start_unix_server": NETWORK,
}

# Methods refused on any object: pathlib's deletions, event loops' sockets and processes.
METHODS = {
    "unlink": FILES, "rmdir": FILES, "rename": FILES, "rmtree": FILES,
    "create_connection": NETWORK, "create_server": NETWORK, "create_datagram_endpoint": NETWORK,
    "sock_connect": NETWORK, "subprocess_exec": SPAWNS, "subprocess_shell": SPAWNS,
}


def _module_risk(name):
    parts = name.split(".")
    for i in range(len(parts), 0, -1):
        risk = MODULES.get(".".join(parts[:i]))
        if risk:
            return risk
    return None


def _checker(ast):
    """A visitor collecting (line, text) findings of one syntax tree."""

    class _Checker(ast.NodeVisitor):
        def __init__(self):
            self.flags = []
            self.aliases = {}  # local name -> the qualified name it stands for

        def flag(self, node, what, risk):
            self.flags.append((getattr(node, "lineno", 0), f"line {getattr(node, 'lineno', '?')}: {what} ({risk})"))

        def imported(self, node, name):
            risk = _module_risk(name) or NAMES.get(name)
            if risk:
                self.flag(node, f"imports {name}", risk)

        def visit_Import(self, node):
            for alias in node.names:
                self.imported(node, alias.name)
                if alias.asname:
                    self.aliases[alias.asname] = alias.name
                else:
                    root = alias.name.split(".")[0]
                    self.aliases[root] = root

        def visit_ImportFrom(self, node):
            if node.level == 0 and node.module:
                self.imported(node, node.module)
                for alias in node.names:
                    full = node.module + "." + alias.name
                    if not _module_risk(node.module):
                        self.imported(node, full)
                    self.aliases[alias.asname or alias.name] = full

        def qualified(self, node):
            parts = []
            while isinstance(node, ast.Attribute):
                parts.append(node.attr)
                node = node.value
            if isinstance(node, ast.Name) and node.id in self.aliases:
                parts.append(self.aliases[node.id])
                return ".".join(reversed(parts))
            if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in ("getattr",)
                    and len(node.args) >= 2 and isinstance(node.args[1], ast.Constant)
                    and isinstance(node.args[1].value, str)):
                base = self.qualified(node.args[0])
                if base:
                    parts.append(base + "." + node.args[1].value)
                    return ".".join(reversed(parts))
            return None

        def reference(self, node):
            name = self.qualified(node)
            if name is None:
                return
            risk = NAMES.get(name) or _module_risk(name)
            if risk:
                self.flag(node, name, risk)

        def visit_Attribute(self, node):
            self.reference(node)
            # The innermost names were resolved with the whole chain; go on below it.
            inner = node.value
            while isinstance(inner, ast.Attribute):
                inner = inner.value
            self.visit(inner)

        def visit_Call(self, node):
            func = node.func
            if isinstance(func, ast.Name) and func.id == "getattr":
                self.reference(node)
            if isinstance(func, ast.Attribute) and func.attr in METHODS and self.qualified(func) is None:
                self.flag(node, f".{func.attr}()", METHODS[func.attr])
            target = self.dynamic_import(node)
            if target:
                self.imported(node, target)
            code = self.constant_code(node)
            if code is not None:
                try:
                    self.visit(ast.parse(code))
                except (SyntaxError, ValueError):
                    pass
            self.generic_visit(node)

        def dynamic_import(self, node):
            func = node.func
            named = (isinstance(func, ast.Name) and func.id == "__import__") or self.qualified(func) == "importlib.import_module"
            if named and node.args and isinstance(node.args[0], ast.Constant) and isinstance(node.args[0].value, str):
                return node.args[0].value
            return None

        def constant_code(self, node):
            func = node.func
            if (isinstance(func, ast.Name) and func.id in ("exec", "eval", "compile") and node.args
                    and isinstance(node.args[0], ast.Constant) and isinstance(node.args[0].value, str)):
                return node.args[0].value
            return None

    return _Checker()


def safety_flags(code):
    """Why the script may not run: one text per finding, in line order; empty when it may."""
    import ast

    try:
        tree = ast.parse(code, "<script>")
    except SyntaxError:
        return []  # the run reports it
    try:
        checker = _checker(ast)
        checker.visit(tree)
    except (RecursionError, MemoryError) as exc:
        return [f"the safety checks could not read this code ({type(exc).__name__})"]
    # A set: code may hold a finding on each of a million lines (the host bounds the list).
    seen = set()
    found = []
    for _, text in sorted(checker.flags, key=lambda f: f[0]):
        if text not in seen:
            seen.add(text)
            found.append(text)
    return found
