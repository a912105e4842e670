/* An embedding host: initialises the interpreter, runs the given Python
 * code with ROUND bound to the round's number, finalises the interpreter,
 * and does it all again, ROUNDS times in one process.
 *
 *     embed_rounds ROUNDS CODE
 *
 * Exits 1 as soon as a round's code raises (its traceback printed) or a
 * finalisation fails, 2 for wrong arguments. */
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 3 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: %s ROUNDS CODE\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]);
    for (int round = 1; round <= rounds; round++) {
        char bind_round[64];
        snprintf(bind_round, sizeof bind_round, "ROUND = %d\n", round);
        Py_Initialize();
        if (PyRun_SimpleString(bind_round) != 0 || PyRun_SimpleString(argv[2]) != 0) {
            fprintf(stderr, "round %d: the code raised\n", round);
            Py_FinalizeEx();
            return 1;
        }
        if (Py_FinalizeEx() != 0) {
            fprintf(stderr, "round %d: Py_FinalizeEx failed\n", round);
            return 1;
        }
    }
    return 0;
}
