"""Lists the test cases of a unittest file without importing it (the suites
import the module, which is not built yet when CMake configures), one a
line: Class.method for each test method of each TestCase class, methods
inherited from classes of the same file included; Class alone for a class
whose bases come from elsewhere, so that unittest finds its methods. Prints
nothing for a file without test classes (CMake then runs the file whole).
Runs under Python 2.7 and 3.x alike.

    python list_test_cases.py tests/python/tikkel/test_module.py
"""
import ast
import sys

TEST_CASE = ('TestCase', 'unittest.TestCase')
PLAIN = ('object',)


def dotted(node):
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        base = dotted(node.value)
        return base and base + '.' + node.attr
    return None


def main(path):
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    classes = {}
    order = []
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            methods = [item.name for item in node.body
                       if isinstance(item, ast.FunctionDef) and
                       item.name.startswith('test')]
            classes[node.name] = ([dotted(b) for b in node.bases], methods)
            order.append(node.name)

    def kind(name, seen=()):
        """'test', 'foreign' (a base from elsewhere) or 'plain'."""
        if name in TEST_CASE:
            return 'test'
        if name in PLAIN:
            return 'plain'
        if name not in classes or name in seen:
            return 'foreign'
        kinds = [kind(b, seen + (name,)) for b in classes[name][0]]
        if 'foreign' in kinds:
            return 'foreign'
        return 'test' if 'test' in kinds else 'plain'

    def methods(name):
        found = []
        for base in classes[name][0]:
            if base in classes:
                found.extend(methods(base))
        found.extend(classes[name][1])
        unique = []
        for m in found:
            if m not in unique:
                unique.append(m)
        return unique

    for name in order:
        k = kind(name)
        if k == 'foreign':
            sys.stdout.write('%s\n' % name)
        elif k == 'test':
            for m in sorted(methods(name)):
                sys.stdout.write('%s.%s\n' % (name, m))


if __name__ == '__main__':
    main(sys.argv[1])
