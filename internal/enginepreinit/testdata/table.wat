;; A reactor whose initialization rewrites its table.
(module
  (memory (export "memory") 1)
  (table $t 2 funcref)
  (func $f)
  (elem declare func $f)
  (func (export "_initialize") (table.set $t (i32.const 1) (ref.func $f))))
