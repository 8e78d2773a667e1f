;; Its start section never returns.
(module
  (memory (export "memory") 1)
  (func (export "input_ptr") (result i32) (i32.const 1024))
  (func (export "handle") (param i32) (result i64) (i64.const 0))
  (func $spin (loop $l (br $l)))
  (start $spin)
)
