Attribute VB_Base = "0{00020906-0000-0000-C000-000000000046}"
Attribute VB_Exposed = True
' comment _
 continued
Rem remark
    x = "a""b" + 'c' <> y - z * 2 / 3 \ 4: w(1)$
  y = 1 _
    + 2