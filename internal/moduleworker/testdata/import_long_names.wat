;; Imports a function whose module (100 two-byte characters) and name (81 characters) are long.
(module
  (import "éééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééé" "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn" (func))
  (memory (export "memory") 1)
  (func (export "input_ptr") (result i32) (i32.const 1024))
  (func (export "handle") (param i32) (result i64) (i64.const 0))
)
