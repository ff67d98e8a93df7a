import {
  BarChart3, Bell, BookOpen, Bot, Boxes, Briefcase, Building2, Calendar, CheckSquare, Clock, FileText, Folder, Gavel,
  LayoutDashboard, Mail, MessageCircle, Palette, Receipt, Settings, Share2, ShoppingCart, Trash2, TrendingUp, Users, Workflow,
  Contact, Kanban, type LucideIcon,
} from 'lucide-react';

export const VIEW_ICONS: Record<string, LucideIcon> = {
  dashboard: LayoutDashboard, mail: Mail, messenger: MessageCircle, calendar: Calendar, contacts: Contact, companies: Building2,
  pipeline: Kanban, orders: Briefcase, tasks: CheckSquare, zeiten: Clock, files: Folder, invoices: FileText, expenses: Receipt,
  shop: ShoppingCart, lager: Boxes, dunning: Gavel, gewinn: TrendingUp, reports: BarChart3, glossar: BookOpen,
  automations: Workflow, ai: Bot, notifications: Bell, papierkorb: Trash2, settings: Settings, members: Users, geteilt: Share2,
  theme: Palette,
};

export const ENTITY_ICONS: Record<string, LucideIcon> = {
  contact: Contact, company: Building2, deal: Kanban, project: Briefcase, task: CheckSquare, document: FileText, invoice: FileText,
  expense: Receipt, order: Briefcase, shop_order: ShoppingCart, mail_thread: Mail, mail_message: Mail, calendar_event: Calendar,
  messenger_chat: MessageCircle, file: Folder, product: Boxes,
};

export const ENTITY_LABELS: Record<string, string> = {
  contact: 'Kontakt', company: 'Firma', deal: 'Deal', project: 'Projekt', task: 'Aufgabe', document: 'Beleg', file: 'Dokument',
  expense: 'Ausgabe', order: 'Auftrag', shop_order: 'Bestellung', mail_thread: 'Mail', calendar_event: 'Termin', messenger_chat: 'Chat',
};
