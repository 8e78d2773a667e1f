;; A module with no _initialize at all.
(module
  (memory (export "memory") 1)
  (func (export "handle") (param i32) (result i64) (i64.const 0)))
