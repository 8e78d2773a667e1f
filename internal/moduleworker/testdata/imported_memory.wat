;; Imports its memory instead of defining its own.
(module
  (import "env" "memory" (memory 1))
  (export "memory" (memory 0))
  (func (export "input_ptr") (result i32) (i32.const 1024))
  (func (export "handle") (param i32) (result i64) (i64.const 0))
)
