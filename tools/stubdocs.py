"""Write the docstrings of the installed modules into their type stubs, or check them.

    python tools/stubdocs.py [--check] [STUB.pyi ...]   (default: every stub under src/orvane)

Run it with the interpreter the package is installed for
(`./dev exec build/venv/bin/python tools/stubdocs.py`). Editors show a stub's
docstrings on hover, and the modules are where the docstrings are written, so
the stubs take theirs from the imported modules: the module's own, and those of
every class, function, method, property and attribute that a stub declares.

A declaration gets the runtime object's __doc__ when the object has a text of
its own: not one inherited from its type (a constant's __doc__ is its class's)
and not the interpreter's generic text of a slot (__len__: "Return len(self).",
__new__: "Create and return a new object. ..."). Declarations without such a
text, and names that exist for type checkers only (@type_check_only), carry no
docstring. Texts are compared as editors show them: inspect.cleandoc of each.

--check changes nothing, prints each difference and exits 1 when there is one;
tests/test_stubs.py runs the same check on the installed stubs.
"""

import ast
import importlib
import inspect
import io
import pathlib
import sys
import tokenize
import types

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"


def module_name(stub, root):
    """orvane.memory.blockfit for <root>/orvane/memory/blockfit.pyi."""
    parts = stub.resolve().relative_to(root.resolve()).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def own_doc(obj):
    """obj's docstring when it has one of its own, else None."""
    if isinstance(obj, (classmethod, staticmethod)):
        obj = obj.__func__
    if isinstance(obj, (types.WrapperDescriptorType, types.MethodWrapperType)):
        return None  # a slot's generic text
    if isinstance(obj, type):
        doc = obj.__dict__.get("__doc__")
        return doc if isinstance(doc, str) else None
    doc = getattr(obj, "__doc__", None)
    if not isinstance(doc, str) or doc == type(obj).__doc__:
        return None
    name = getattr(obj, "__name__", None)
    if isinstance(name, str) and name.startswith("__") and doc == getattr(getattr(object, name, None), "__doc__", 0):
        return None  # __new__ and the like: object's generic text
    return doc


def is_type_check_only(node):
    return any(isinstance(d, ast.Name) and d.id == "type_check_only"
               or isinstance(d, ast.Attribute) and d.attr == "type_check_only" for d in node.decorator_list)


def stub_doc(body):
    """The docstring statement that starts body, or None."""
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) \
            and isinstance(body[0].value.value, str):
        return body[0]
    return None


def lookup_static(owner, name):
    try:
        return inspect.getattr_static(owner, name)
    except AttributeError:
        return None


class Entry:
    """One declaration of a stub that may carry a docstring."""

    def __init__(self, kind, node, qualname, doc_node, runtime_doc, attribute_of=None):
        self.kind = kind  # "module", "class", "def" or "attribute"
        self.node = node
        self.qualname = qualname
        self.doc_node = doc_node  # the docstring statement now in the stub, or None
        self.runtime_doc = runtime_doc  # what it should be, or None for no docstring
        self.body = attribute_of  # for an attribute: the class body it sits in

    @property
    def stub_text(self):
        if self.doc_node is None:
            return None
        return inspect.cleandoc(self.doc_node.value.value)

    @property
    def wanted_text(self):
        return None if self.runtime_doc is None else inspect.cleandoc(self.runtime_doc)


def entries(tree, module):
    """Every declaration of a stub's syntax tree that may carry a docstring, with
    the docstring the module gives it."""
    yield Entry("module", tree, module.__name__, stub_doc(tree.body), own_doc(module))

    def in_body(body, owner, prefix, checked):
        for i, node in enumerate(body):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                stub_only = not checked or is_type_check_only(node)
                if stub_only or owner is None:
                    obj = None
                elif isinstance(owner, types.ModuleType):
                    obj = getattr(owner, node.name, None)
                else:
                    obj = lookup_static(owner, node.name)
                if isinstance(obj, property):
                    obj = obj.fget
                doc = None if obj is None else own_doc(obj)
                kind = "class" if isinstance(node, ast.ClassDef) else "def"
                yield Entry(kind, node, prefix + node.name, stub_doc(node.body), doc)
                if isinstance(node, ast.ClassDef):
                    yield from in_body(node.body, obj if isinstance(obj, type) else None,
                                       prefix + node.name + ".", not stub_only)
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) \
                    and not isinstance(owner, types.ModuleType):
                obj = lookup_static(owner, node.target.id) if owner is not None and checked else None
                doc = None if obj is None else own_doc(obj)
                following = body[i + 1:i + 2]
                yield Entry("attribute", node, prefix + node.target.id, stub_doc(following), doc, body)

    yield from in_body(tree.body, module, "", True)


def differences(stub, root):
    """(qualified name, docstring in the stub, docstring of the module) for each
    declaration of stub whose docstring differs from the module's."""
    module = importlib.import_module(module_name(stub, root))
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    return [(e.qualname, e.stub_text, e.wanted_text) for e in entries(tree, module)
            if e.stub_text != e.wanted_text]


# ------------------------------------------------------------------ writing


def literal(doc, indent):
    """doc as a triple-quoted string literal whose cleaned text is doc's, with
    continuation lines indented by indent."""
    text = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    lines = inspect.cleandoc(text).split("\n")
    if len(lines) == 1:
        return f'"""{lines[0]}"""'
    rest = [(indent + line) if line.strip() else "" for line in lines[1:]]
    return '"""' + "\n".join([lines[0], *rest]) + "\n" + indent + '"""'


def header_colon(source_lines, node):
    """(line, column) just past the colon that ends a def's or class's header."""
    start = node.lineno
    text = "\n".join(source_lines[start - 1:node.end_lineno]) + "\n"
    depth = 0
    seen_name = False
    for tok in tokenize.generate_tokens(io.StringIO(text).readline):
        if tok.type == tokenize.NAME and tok.string in ("def", "class"):
            seen_name = True
        elif tok.type == tokenize.OP and seen_name:
            if tok.string in "([{":
                depth += 1
            elif tok.string in ")]}":
                depth -= 1
            elif tok.string == ":" and depth == 0:
                return start - 1 + tok.end[0], tok.end[1]
    raise ValueError(f"no header colon for {getattr(node, 'name', node)} at line {start}")


class Editor:
    """Replacements of spans of a text, applied from the last to the first."""

    def __init__(self, text):
        self.lines = text.split("\n")
        self.edits = []  # ((line, col), (line, col), replacement), lines from 1

    def replace(self, start, end, new):
        self.edits.append((start, end, new))

    def text(self):
        lines = self.lines
        for (l1, c1), (l2, c2), new in sorted(self.edits, key=lambda e: e[0], reverse=True):
            head = lines[l1 - 1][:c1]
            tail = lines[l2 - 1][c2:]
            lines = lines[:l1 - 1] + (head + new + tail).split("\n") + lines[l2:]
        return "\n".join(lines)


def whole_lines(node):
    """The span of node's lines, from the start of its first to the start of the line after."""
    return (node.lineno, 0), (node.end_lineno + 1, 0)


def rewrite(stub, root):
    """Write the module's docstrings into stub; return whether it changed."""
    module = importlib.import_module(module_name(stub, root))
    source = stub.read_text(encoding="utf-8")
    tree = ast.parse(source)
    ed = Editor(source)
    for e in entries(tree, module):
        if e.stub_text == e.wanted_text:
            continue
        if e.kind == "module":
            if e.doc_node is not None:
                start, end = whole_lines(e.doc_node)
                ed.replace(start, end, "" if e.runtime_doc is None else literal(e.runtime_doc, "") + "\n")
            else:  # after the comments that open the file
                line = next((i for i, text in enumerate(ed.lines, 1) if not text.startswith("#")), 1)
                ed.replace((line, 0), (line, 0), literal(e.runtime_doc, "") + "\n")
        elif e.kind == "attribute":
            indent = " " * e.node.col_offset
            if e.doc_node is not None:
                start, end = whole_lines(e.doc_node)
                new = "" if e.runtime_doc is None else indent + literal(e.runtime_doc, indent) + "\n"
                ed.replace(start, end, new)
            else:
                ed.replace((e.node.end_lineno + 1, 0), (e.node.end_lineno + 1, 0),
                           indent + literal(e.runtime_doc, indent) + "\n")
        elif e.kind == "def":
            # the whole body: a docstring, or "..." on the header's line
            indent = " " * (e.node.col_offset + 4)
            colon = header_colon(ed.lines, e.node)
            end = (e.node.end_lineno, e.node.end_col_offset)
            new = " ..." if e.runtime_doc is None else "\n" + indent + literal(e.runtime_doc, indent)
            ed.replace(colon, end, new)
        else:  # a class: its docstring is the first statement of its body
            indent = " " * (e.node.col_offset + 4)
            if e.doc_node is not None:
                start, end = whole_lines(e.doc_node)
                new = "" if e.runtime_doc is None else indent + literal(e.runtime_doc, indent) + "\n"
                if new == "" and len(e.node.body) == 1:
                    new = indent + "...\n"
                ed.replace(start, end, new)
            else:
                line, col = header_colon(ed.lines, e.node)
                first = e.node.body[0]
                if first.lineno == line:  # "class X: ..." on one line
                    ed.replace((line, col), (first.end_lineno, first.end_col_offset),
                               "\n" + indent + literal(e.runtime_doc, indent))
                else:
                    ed.replace((line + 1, 0), (line + 1, 0), indent + literal(e.runtime_doc, indent) + "\n")
    new_source = ed.text()
    if new_source == source:
        return False
    ast.parse(new_source)  # never write a stub that does not parse
    stub.write_text(new_source, encoding="utf-8")
    return True


def main(argv):
    check = "--check" in argv
    stubs = [pathlib.Path(a) for a in argv if a != "--check"] or sorted((SRC / "orvane").rglob("*.pyi"))
    root = SRC
    found = 0
    for stub in stubs:
        if stub.resolve().is_relative_to(SRC.resolve()):
            root = SRC
        else:  # an installed stub: its package directory's parent
            root = pathlib.Path(importlib.import_module("orvane").__file__).resolve().parent.parent
        if check:
            for qualname, have, want in differences(stub, root):
                found += 1
                print(f"{stub}: {qualname}: the stub has {have!r}, the module {want!r}")
        elif rewrite(stub, root):
            print(f"rewrote {stub}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
